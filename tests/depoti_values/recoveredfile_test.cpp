// RecoveredFile as a value: fields, deep copies, moves and its order.
#include <depoti/types.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_probe.h"

namespace vexo::iface::depoti {
namespace {

using depoti_test::AllocationProbe;

// Compares the time with ==, so a NaN time never passes and -0.0 passes for 0.0.
void ExpectFields(const RecoveredFile& value, int id, const std::string& name, double time) {
    EXPECT_EQ(value.getId(), id);
    EXPECT_EQ(value.getFileName(), name);
    EXPECT_EQ(value.getFileTime(), time);
}

TEST(RecoveredFileTest, DefaultHasIdZeroEmptyNameAndTimeZero) {
    const RecoveredFile value;
    ExpectFields(value, 0, "", 0.0);
    // Needed besides ExpectFields, which cannot tell -0.0 from 0.0.
    EXPECT_FALSE(std::signbit(value.getFileTime()));
}

// All three fields are checked after each setter, so one that disturbs a neighbour is caught at
// once. The name with a zero byte inside has an explicit length of 3; a setter that treated it as
// a C string would keep only "a".
TEST(RecoveredFileTest, EachSetterChangesOnlyItsField) {
    RecoveredFile value(7, "job.prn", 1.5);
    ExpectFields(value, 7, "job.prn", 1.5);
    value.setId(-9);
    ExpectFields(value, -9, "job.prn", 1.5);
    value.setFileName(std::string("a\0\xC3", 3));
    ExpectFields(value, -9, std::string("a\0\xC3", 3), 1.5);
    value.setFileTime(-2.25);
    ExpectFields(value, -9, std::string("a\0\xC3", 3), -2.25);
}

// Names short enough for the string's inline buffer, so the only allocation is the
// implementation's own block.
struct CopyWay {
    const char* name;
    std::function<void(const RecoveredFile& source, RecoveredFile& target)> copy;
};

const CopyWay kCopyWays[] = {
    {"copy constructor",
     [](const RecoveredFile& source, RecoveredFile& target) {
         // A constructor cannot fill an existing target, so the copy is made first and then moved
         // over. The move allocates nothing, which leaves one block to count, as for the
         // assignment.
         RecoveredFile made(source);
         target = std::move(made);
     }},
    {"copy assignment",
     [](const RecoveredFile& source, RecoveredFile& target) { target = source; }},
};

TEST(RecoveredFileTest, CopiesShareNothingWithTheirSource) {
    for (const CopyWay& way : kCopyWays) {
        SCOPED_TRACE(way.name);
        RecoveredFile source(7, "job.prn", 1.5);
        // Starts with different values in every field, so a field that the copy leaves out shows
        // up below.
        RecoveredFile copy(1, "old", 0.0);
        {
            // The inner scope ends the probe right after the copy, before the setters run.
            AllocationProbe probe;
            way.copy(source, copy);
            EXPECT_EQ(probe.count(), 1u) << "one block for the implementation and its count";
        }
        ExpectFields(copy, 7, "job.prn", 1.5);

        copy.setFileName("other.prn");
        copy.setId(8);
        copy.setFileTime(2.5);
        ExpectFields(source, 7, "job.prn", 1.5);

        // The reverse direction: the copy must keep its own values when the source changes.
        source.setFileName("changed");
        ExpectFields(copy, 8, "other.prn", 2.5);
    }
}

// Two objects, two blocks: one for each, whichever constructor made it.
TEST(RecoveredFileTest, ConstructionAllocatesOneBlock) {
    AllocationProbe probe;
    RecoveredFile defaulted;
    RecoveredFile filled(3, "short", 1.0);
    EXPECT_EQ(probe.count(), 2u);
}

// An assignment that released its own block before reading the source would lose the fields here.
// The count of 0 also rules out a temporary copy.
TEST(RecoveredFileTest, SelfAssignmentChangesNothing) {
    RecoveredFile value(7, "job.prn", 1.5);
    RecoveredFile& alias = value;
    AllocationProbe probe;
    value = alias;
    EXPECT_EQ(probe.count(), 0u);
    ExpectFields(value, 7, "job.prn", 1.5);
}

// The fields travel from source through moved to assigned, which covers both the move constructor
// and the move assignment onto a value that already holds something.
TEST(RecoveredFileTest, MovesTakeTheImplementationWithoutAllocating) {
    RecoveredFile source(7, "job.prn", 1.5);
    RecoveredFile assigned(1, "x", 0.0);
    AllocationProbe probe;
    RecoveredFile moved(std::move(source));
    assigned = std::move(moved);
    EXPECT_EQ(probe.count(), 0u);
    ExpectFields(assigned, 7, "job.prn", 1.5);
}

// After a move the source is only copied, assigned to and destroyed; its getters are not called
// until it has been given a new value.
TEST(RecoveredFileTest, MovedFromValueCanBeCopiedAssignedAndDestroyed) {
    RecoveredFile source(7, "job.prn", 1.5);
    RecoveredFile taken(std::move(source));
    RecoveredFile assignedEmpty(1, "x", 0.0);
    {
        AllocationProbe probe;
        RecoveredFile copyOfEmpty(source);  // NOLINT(bugprone-use-after-move): on purpose
        assignedEmpty = source;
        // Nothing to copy: neither copy makes an implementation.
        EXPECT_EQ(probe.count(), 0u);

        // Assigning a full value to an empty one has to allocate again, so it comes after the
        // count was checked.
        copyOfEmpty = taken;
        ExpectFields(copyOfEmpty, 7, "job.prn", 1.5);
        // Leaves copyOfEmpty moved-from at the end of the scope, so its destructor runs on an
        // empty value.
        assignedEmpty = std::move(copyOfEmpty);
        ExpectFields(assignedEmpty, 7, "job.prn", 1.5);
    }
    source = RecoveredFile(2, "again", 3.0);
    ExpectFields(source, 2, "again", 3.0);
}

// There is no Greater, because the table puts the smaller value first and the test swaps the pair
// to check the other direction.
enum class Relation { Less, Equal, Unordered };

struct OrderCase {
    const char* name;
    RecoveredFile a;
    RecoveredFile b;
    Relation relation;  // of a to b
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// In several rows the later fields point the other way, to prove which one decides: id 1 with name
// "b" comes before id 2 with name "a". Name bytes compare as unsigned, so 0x7F precedes 0x80,
// which as a signed char would be -128 and come first. A NaN time matters only when id and name
// are equal.
std::vector<OrderCase> OrderCases() {
    return {
        {"id first", {1, "b", 0.0}, {2, "a", 0.0}, Relation::Less},
        {"name before time", {1, "a", 5.0}, {1, "b", 0.0}, Relation::Less},
        {"shorter name first", {1, "a", 0.0}, {1, "aa", 0.0}, Relation::Less},
        {"time last", {1, "a", 1.0}, {1, "a", 2.0}, Relation::Less},
        {"signed ids", {-1, "z", 9.0}, {0, "a", 0.0}, Relation::Less},
        {"extreme ids", {INT_MIN, "", 0.0}, {INT_MAX, "", 0.0}, Relation::Less},
        {"0xC3 after z", {1, "z", 0.0}, {1, "\xC3", 0.0}, Relation::Less},
        {"0x7F before 0x80", {1, "\x7F", 0.0}, {1, "\x80", 0.0}, Relation::Less},
        {"bytes after a zero byte",
         {1, std::string("a\0b", 3), 0.0},
         {1, std::string("a\0c", 3), 0.0},
         Relation::Less},
        {"trailing zero byte is longer",
         {1, "a", 0.0},
         {1, std::string("a\0", 2), 0.0},
         Relation::Less},
        {"all fields equal", {3, "x", 1.0}, {3, "x", 1.0}, Relation::Equal},
        {"zero and minus zero", {3, "x", 0.0}, {3, "x", -0.0}, Relation::Equal},
        {"both times NaN", {3, "x", kNaN}, {3, "x", kNaN}, Relation::Unordered},
        {"one time NaN", {3, "x", kNaN}, {3, "x", 1.0}, Relation::Unordered},
        {"NaN time, ids differ", {1, "x", kNaN}, {2, "x", kNaN}, Relation::Less},
        {"NaN time, names differ", {1, "a", kNaN}, {1, "b", kNaN}, Relation::Less},
    };
}

// <= is expected to be the negation of b < a, and >= that of a < b. For an unordered pair ==, <
// and > are therefore all false while <= and >= are both true, unlike a comparison of the NaN
// times themselves.
void ExpectRelation(const RecoveredFile& a, const RecoveredFile& b, bool equal, bool aLess,
                    bool bLess) {
    EXPECT_EQ(a.equals(b), equal);
    EXPECT_EQ(a.lessThan(b), aLess);
    EXPECT_EQ(a == b, equal);
    EXPECT_EQ(a != b, !equal);
    EXPECT_EQ(a < b, aLess);
    EXPECT_EQ(a > b, bLess);
    EXPECT_EQ(a <= b, !bLess);
    EXPECT_EQ(a >= b, !aLess);
}

TEST(RecoveredFileTest, OrdersByIdThenNameBytesThenTime) {
    for (const OrderCase& row : OrderCases()) {
        SCOPED_TRACE(row.name);
        const bool equal = row.relation == Relation::Equal;
        const bool less = row.relation == Relation::Less;
        {
            SCOPED_TRACE("a against b");
            // The table holds no row where a is greater, so b is never expected to be less in this
            // direction.
            ExpectRelation(row.a, row.b, equal, less, false);
        }
        {
            SCOPED_TRACE("b against a");
            ExpectRelation(row.b, row.a, equal, false, less);
        }
    }
}

// Rules out a shortcut that calls an object equal to itself by its address.
TEST(RecoveredFileTest, ValueWithNaNTimeIsNotEqualToItself) {
    const RecoveredFile value(3, "x", kNaN);
    ExpectRelation(value, value, false, false, false);
}

TEST(FilesListTest, KeepsDuplicatesInAppendOrder) {
    FilesList list;
    for (int element : {3, 3, -1, 3, INT_MIN}) list.push_back(element);
    // The cast compares the contents as a plain vector. The three 3s must all remain, in place and
    // unsorted.
    EXPECT_EQ(static_cast<const std::vector<int>&>(list), (std::vector<int>{3, 3, -1, 3, INT_MIN}));
}

}  // namespace
}  // namespace vexo::iface::depoti
