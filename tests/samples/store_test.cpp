// depotd's state store used directly: one store at a time holds a database, and what it committed
// can be listed read-only while it is held.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "depot_store.h"
#include "samples/processes.h"

namespace {

namespace fs = std::filesystem;
using depotd::Store;
using depotd::StoreError;

using Row = std::tuple<int, int, std::string, int>;  // id, type, name, persistency

std::vector<Row> Rows(const std::vector<Store::File>& files) {
    std::vector<Row> rows;
    for (const Store::File& file : files) {
        rows.emplace_back(file.id, file.type, file.name, file.persistency);
    }
    return rows;
}

// The message of the StoreError that `open` throws; empty when it throws none.
template <typename Open>
std::string Refusal(Open open) {
    try {
        open();
    } catch (const StoreError& error) {
        return error.what();
    }
    return {};
}

class StoreTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = samples::MakeScratch("depoti-store").dir;
        ASSERT_FALSE(dir_.empty());
        path_ = (dir_ / "state.db").string();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(StoreTest, WhatAHeldStoreCommittedIsListedReadOnly) {
    std::unique_ptr<Store> store = Store::Open(path_);
    Store::Change change;
    change.added = {{1, 1, "a.prn", 0}, {2, 0, std::string("b\xff.tif", 6), 0}, {3, 2, "c.jdf", 0}};
    change.persistency = {{3, 2}};
    change.nextId = 4;
    store->Commit(change);

    Store::Listing listing = Store::List(path_);
    EXPECT_TRUE(listing.serviceRunning);
    EXPECT_EQ(Rows(listing.files),
              (std::vector<Row>{
                  {1, 1, "a.prn", 0}, {2, 0, std::string("b\xff.tif", 6), 0}, {3, 2, "c.jdf", 2}}));
    EXPECT_EQ(listing.nextId, 4);

    // The reader left nothing behind that keeps the store from committing, and the next listing
    // sees the new commit.
    Store::Change later;
    later.removed = {1};
    later.added = {{9, 1, "d.prn", 0}};
    later.nextId = 10;
    ASSERT_NO_THROW(store->Commit(later));
    listing = Store::List(path_);
    EXPECT_EQ(Rows(listing.files),
              (std::vector<Row>{
                  {2, 0, std::string("b\xff.tif", 6), 0}, {3, 2, "c.jdf", 2}, {9, 1, "d.prn", 0}}));
    EXPECT_EQ(listing.nextId, 10);

    store.reset();
    listing = Store::List(path_);
    EXPECT_FALSE(listing.serviceRunning);
    EXPECT_EQ(listing.files.size(), 3u);
    EXPECT_EQ(listing.nextId, 10);
}

TEST_F(StoreTest, OneStoreAtATimeHoldsADatabase) {
    std::unique_ptr<Store> store = Store::Open(path_);
    std::string note;
    for (const std::string& refusal : {Refusal([this] { Store::Open(path_); }),
                                       Refusal([this, &note] { Store::OpenFresh(path_, note); })}) {
        EXPECT_NE(refusal.find(path_ + " is in use by another process"), std::string::npos)
            << refusal;
    }
    EXPECT_FALSE(fs::exists(path_ + ".old"));
    store.reset();
    EXPECT_NO_THROW(Store::Open(path_));
}

TEST_F(StoreTest, ListingRefusesWhatIsNoStateDatabase) {
    const std::string missing = (dir_ / "missing.db").string();
    EXPECT_NE(Refusal([&] { Store::List(missing); }).find("cannot reach the state database"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(missing));

    const fs::path other = dir_ / "other.db";
    std::ofstream(other.string()) << std::string(8192, 'x');
    const std::string refusal = Refusal([&] { Store::List(other.string()); });
    EXPECT_NE(refusal.find(other.string()), std::string::npos) << refusal;
    EXPECT_FALSE(refusal.empty());
}

}  // namespace
