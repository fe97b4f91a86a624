// The walk of the three constructor tables that the entry runs first.
#include <gtest/gtest.h>

#include <string>

#include "pkg/bootstrap/server/src/constructors.h"

namespace {

// The shared trace: each constructor appends its letter, so one string tells both which ran and in
// what order. It outlives a test, so each test clears it before its run.
std::string calls;

void a() { calls += 'a'; }
void b() { calls += 'b'; }
void c() { calls += 'c'; }
void d() { calls += 'd'; }

TEST(Constructor_tables, RunsEveryEntryTableByTableInOrderSkippingNulls) {
  const Constructor first[] = {a, nullptr};
  // Nulls lead and also sit between entries, so a walk that stopped at the first null would lose
  // b, c and d.
  const Constructor third[] = {nullptr, b, nullptr, c, d};
  const Constructor_table tables[constructor_table_count] = {
      {first, first + 2}, {nullptr, nullptr}, {third, third + 5}};
  calls.clear();
  run_constructor_tables(tables, constructor_table_count);
  EXPECT_EQ(calls, "abcd");
}

TEST(Constructor_tables, EmptyTablesRunNothing) {
  const Constructor only_null[] = {nullptr};
  const Constructor_table tables[constructor_table_count] = {
      {nullptr, nullptr}, {only_null, only_null + 1}, {only_null, only_null}};
  calls.clear();
  run_constructor_tables(tables, constructor_table_count);
  EXPECT_EQ(calls, "");
}

TEST(Constructor_tables, EachTableEndsAtItsLastEntry) {
  const Constructor run[] = {b, a, c};
  // The array goes on to c after the second range ends, so a walk past either end would give more
  // than "ba".
  const Constructor_table tables[] = {{run, run + 1}, {run + 1, run + 2}};
  calls.clear();
  run_constructor_tables(tables, 2);
  EXPECT_EQ(calls, "ba");
}

}  // namespace
