/*
 * On Windows, RELAY_BUILDING switches RELAY_API from importing symbols to exporting them.
 */
#pragma once

#if defined(_WIN32)
#if defined(RELAY_BUILDING)
#define RELAY_API __declspec(dllexport)
#else
#define RELAY_API __declspec(dllimport)
#endif
#else
#define RELAY_API __attribute__((visibility("default")))
#endif
