#include "core/common/pooled_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace parlivo {
namespace {

TEST(PooledThread, RunsTheTaskElsewhereAndShowsItsWorkOnceJoined) {
  int result = 0;
  std::thread::id ran_on;
  PooledThread worker([&] {
    ran_on = std::this_thread::get_id();
    result = 42;
  });
  EXPECT_TRUE(worker.joinable());
  worker.join();
  EXPECT_FALSE(worker.joinable());
  EXPECT_EQ(result, 42);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(PooledThread, TheNextTaskOfTheSameThreadReusesTheThreadJoined) {
  std::thread::id first;
  std::thread::id second;
  PooledThread one([&] { first = std::this_thread::get_id(); });
  one.join();
  PooledThread two([&] { second = std::this_thread::get_id(); });
  two.join();
  EXPECT_EQ(first, second);
}

TEST(PooledThread, TasksStartedTogetherRunAtTheSameTime) {
  // Each waits for the other: run one after the other on one thread, they would never end.
  std::promise<void> first_started;
  std::promise<void> second_started;
  bool first_saw_second = false;
  bool second_saw_first = false;
  PooledThread one([&] {
    first_started.set_value();
    first_saw_second =
        second_started.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  });
  PooledThread two([&] {
    second_started.set_value();
    second_saw_first =
        first_started.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  });
  one.join();
  two.join();
  EXPECT_TRUE(first_saw_second);
  EXPECT_TRUE(second_saw_first);
}

}  // namespace
}  // namespace parlivo
