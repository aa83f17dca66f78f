#pragma once
// Received bytes waiting for a reader, kept in fixed-size chunks from a per-session pool
// so that steady-state traffic allocates nothing and an idle stream holds no buffer.

#include <cstddef>
#include <cstdint>

namespace corvane::yamux {

inline constexpr std::size_t kChunkSize = 16 * 1024;

struct Chunk {
  Chunk* next = nullptr;
  uint32_t begin = 0;
  uint32_t end = 0;
  uint8_t data[kChunkSize];
};

class ChunkPool {
 public:
  explicit ChunkPool(std::size_t maxFree) : maxFree_(maxFree) {}
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  Chunk* Get();
  void Put(Chunk* chunk);
  // Bytes held by all the queues that draw from this pool.
  std::size_t Buffered() const { return buffered_; }

 private:
  friend class ChunkQueue;
  std::size_t buffered_ = 0;
  Chunk* free_ = nullptr;
  std::size_t freeCount_ = 0;
  std::size_t maxFree_;
};

class ChunkQueue {
 public:
  ChunkQueue() = default;
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;
  ~ChunkQueue();  // the owner must Clear first: the queue does not know its pool

  std::size_t Size() const { return size_; }
  void Append(ChunkPool& pool, const uint8_t* data, std::size_t n);
  // Moves up to n bytes to out; returns how many.
  std::size_t Take(ChunkPool& pool, uint8_t* out, std::size_t n);
  void Clear(ChunkPool& pool);

 private:
  Chunk* head_ = nullptr;
  Chunk* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace corvane::yamux
