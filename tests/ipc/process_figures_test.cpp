/*
 * Checks that the process figures follow the running process: HeapInUseMiB rises and falls with
 * allocations, and ThreadCount counts a thread that two latches keep alive.
 */
#include "ipc/process_figures.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace corvane::ipc {
namespace {

TEST(IpcProcessFigures, HeapInUseFollowsWhatIsAllocated) {
  const double before = HeapInUseMiB();
  EXPECT_GT(before, 0.0);
  // Many small blocks, which every allocator keeps on its heap proper.
  std::vector<std::unique_ptr<char[]>> blocks;
  // 4096 blocks of 16 KiB make 64 MiB. Touching one byte of each block keeps the allocations from
  // being optimized away. The checks allow 4 MiB of slack.
  for (int i = 0; i < 4096; ++i) {
    blocks.push_back(std::make_unique<char[]>(16 * 1024));
    blocks.back()[0] = 1;
  }
  const double holding = HeapInUseMiB();
  EXPECT_GE(holding - before, 60.0) << "before " << before << " MiB, holding 64 MiB more: " << holding;
  blocks.clear();
  EXPECT_LT(HeapInUseMiB(), holding - 60.0);
}

TEST(IpcProcessFigures, ThreadCountSeesAnotherThread) {
  const int64_t before = ThreadCount();
  EXPECT_GE(before, 1);
  std::latch started(1);
  std::latch release(1);
  // The latches keep the thread alive until it has been counted, and the jthread joins at scope
  // exit after release.
  std::jthread other([&] {
    started.count_down();
    release.wait();
  });
  started.wait();
  EXPECT_GE(ThreadCount(), before + 1);
  release.count_down();
}

}  // namespace
}  // namespace corvane::ipc
