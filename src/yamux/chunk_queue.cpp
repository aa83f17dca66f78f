/*
 * Implements a capped free list of fixed-size chunks and a singly linked byte FIFO that draws its
 * chunks from it. Append fills the tail chunk and takes a fresh one when it is full. Take copies
 * from the head and hands each emptied chunk back to the pool. Both update the queue's size and
 * the pool's buffered count together, so the pool's count is the sum over all queues using it.
 */
#include "yamux/chunk_queue.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace corvane::yamux {

ChunkPool::~ChunkPool() {
  while (free_ != nullptr) {
    Chunk* next = free_->next;
    delete free_;
    free_ = next;
  }
}

Chunk* ChunkPool::Get() {
  // An empty free list allocates; a reused chunk needs its link and offsets reset, since they
  // still hold its last use.
  if (free_ == nullptr) return new Chunk;
  Chunk* c = free_;
  free_ = c->next;
  --freeCount_;
  c->next = nullptr;
  c->begin = c->end = 0;
  return c;
}

void ChunkPool::Put(Chunk* chunk) {
  // Past maxFree_ spare chunks, memory goes back to the heap, so idle pool memory stays bounded.
  if (freeCount_ >= maxFree_) {
    delete chunk;
    return;
  }
  chunk->next = free_;
  free_ = chunk;
  ++freeCount_;
}

ChunkQueue::~ChunkQueue() { assert(head_ == nullptr); }

void ChunkQueue::Append(ChunkPool& pool, const uint8_t* data, std::size_t n) {
  size_ += n;
  pool.buffered_ += n;
  while (n > 0) {
    // A chunk is added on the first byte and whenever the tail is full. For example, 20000 bytes
    // into an empty queue fill one 16384-byte chunk and put 3616 into a second.
    if (tail_ == nullptr || tail_->end == kChunkSize) {
      Chunk* c = pool.Get();
      if (tail_ == nullptr) {
        head_ = c;
      } else {
        tail_->next = c;
      }
      tail_ = c;
    }
    const std::size_t take = std::min(n, kChunkSize - tail_->end);
    std::memcpy(tail_->data + tail_->end, data, take);
    tail_->end += static_cast<uint32_t>(take);
    data += take;
    n -= take;
  }
}

std::size_t ChunkQueue::Take(ChunkPool& pool, uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n && head_ != nullptr) {
    const std::size_t take = std::min<std::size_t>(n - done, head_->end - head_->begin);
    std::memcpy(out + done, head_->data + head_->begin, take);
    head_->begin += static_cast<uint32_t>(take);
    done += take;
    if (head_->begin == head_->end) {
      Chunk* c = head_;
      head_ = c->next;
      if (head_ == nullptr) tail_ = nullptr;
      pool.Put(c);
    }
  }
  size_ -= done;
  pool.buffered_ -= done;
  return done;
}

void ChunkQueue::Clear(ChunkPool& pool) {
  while (head_ != nullptr) {
    Chunk* c = head_;
    head_ = c->next;
    pool.Put(c);
  }
  tail_ = nullptr;
  // The freed chunks are not summed one by one, so the whole remaining size_ comes off the pool's
  // total here.
  pool.buffered_ -= size_;
  size_ = 0;
}

}  // namespace corvane::yamux
