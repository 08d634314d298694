/*
 * Picks how kio's symbols are exported or imported, by platform and KIO_BUILDING.
 */
#pragma once

#if defined(_WIN32)
#if defined(KIO_BUILDING)
#define KIO_API __declspec(dllexport)
#else
#define KIO_API __declspec(dllimport)
#endif
#else
#define KIO_API __attribute__((visibility("default")))
#endif
