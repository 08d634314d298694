/*
 * Checks that kio::Environment returns exactly the text a variable was set to, spaces and great
 * length included, and an empty string once the variable is removed.
 */
#include <kio/environment.h>

#include <gtest/gtest.h>

#include <string>

#include "support/environment.h"

namespace {

constexpr const char* kName = "KIO_ENVIRONMENT_TEST_VALUE";

struct Case {
    const char* what;
    std::string value;
};

TEST(Environment, GivesTheValueThatWasSet) {
    const Case cases[] = {
        {"a word", "value"},
        {"spaces and signs", " a = b; c "},
        // Longer than any small buffer, and within the 32,767 characters that Windows allows.
        {"a long value", std::string(20000, 'x')},
    };
    for (const Case& c : cases) {
        support::SetVariable(kName, c.value.c_str());
        EXPECT_EQ(kio::Environment(kName), c.value) << c.what;
    }
    support::UnsetVariable(kName);
}

TEST(Environment, GivesNothingForAVariableThatIsNotSet) {
    // Set first, so that the empty result comes from the removal and not from a name never used.
    support::SetVariable(kName, "set");
    support::UnsetVariable(kName);
    EXPECT_EQ(kio::Environment(kName), "");
}

}  // namespace
