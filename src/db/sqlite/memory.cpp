#include "db/sqlite/memory.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vellumdock::db::sqlite {

namespace {

// Each block starts with its size, which SQLite asks back; the rest keeps 8-byte alignment.
constexpr std::size_t head = 8;
// Page blocks taken from the process allocator at a time: room that is not handed out yet is
// not touched, so it costs no memory.
constexpr std::size_t slots_per_slab = 64;

struct Slabs {
  std::mutex mutex;
  std::size_t block = 0;  // the page cache's request for a 4 KiB page; 0: no slabs
  void* free = nullptr;   // freed slots, each holding the next
  char* next = nullptr;   // the unused rest of the newest slab
  char* end = nullptr;
};

Slabs& slabs() {
  static auto* s = new Slabs;  // never destroyed: SQLite may free during exit
  return *s;
}

void put_size(char* p, int n) {
  const std::int64_t size = n;
  std::memcpy(p, &size, sizeof size);
}

int size_of(const void* block) {
  std::int64_t size = 0;
  std::memcpy(&size, static_cast<const char*>(block) - head, sizeof size);
  return static_cast<int>(size);
}

bool from_slab(std::size_t n) {
  const std::size_t block = slabs().block;
  return block != 0 && n == block;
}

// A slot of head + block bytes, or nullptr.
char* take_slot() {
  Slabs& s = slabs();
  const std::size_t slot = head + s.block;
  const std::lock_guard lock(s.mutex);
  if (s.free != nullptr) {
    char* p = static_cast<char*>(s.free);
    std::memcpy(&s.free, p, sizeof(void*));
    return p;
  }
  if (s.next == nullptr || static_cast<std::size_t>(s.end - s.next) < slot) {
    auto* slab = static_cast<char*>(std::malloc(slot * slots_per_slab));
    if (slab == nullptr) return nullptr;
    s.next = slab;
    s.end = slab + slot * slots_per_slab;
  }
  char* p = s.next;
  s.next += slot;
  return p;
}

void give_slot(char* p) {
  Slabs& s = slabs();
  const std::lock_guard lock(s.mutex);
  std::memcpy(p, &s.free, sizeof(void*));
  s.free = p;
}

void* block_malloc(int n) {
  if (n <= 0) return nullptr;
  const auto size = static_cast<std::size_t>(n);
  char* p = from_slab(size) ? take_slot() : static_cast<char*>(std::malloc(head + size));
  if (p == nullptr) return nullptr;
  put_size(p, n);
  return p + head;
}

void block_free(void* block) {
  if (block == nullptr) return;
  char* p = static_cast<char*>(block) - head;
  if (from_slab(static_cast<std::size_t>(size_of(block)))) {
    give_slot(p);
  } else {
    std::free(p);
  }
}

int block_size(void* block) { return block == nullptr ? 0 : size_of(block); }

void* block_realloc(void* block, int n) {
  const int old = size_of(block);
  if (n == old) return block;
  if (!from_slab(static_cast<std::size_t>(old)) && !from_slab(static_cast<std::size_t>(n))) {
    auto* p = static_cast<char*>(std::realloc(static_cast<char*>(block) - head, head + static_cast<std::size_t>(n)));
    if (p == nullptr) return nullptr;
    put_size(p, n);
    return p + head;
  }
  void* moved = block_malloc(n);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, static_cast<std::size_t>(old < n ? old : n));
  block_free(block);
  return moved;
}

int round_up(int n) { return (n + 7) & ~7; }
int start(void*) { return SQLITE_OK; }
void stop(void*) {}

}  // namespace

void use_page_slabs() {
  static std::once_flag once;
  std::call_once(once, [] {
    int page_header = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &page_header) != SQLITE_OK || page_header <= 0) return;
    static const sqlite3_mem_methods methods{block_malloc, block_free, block_realloc, block_size,
                                             round_up,     start,      stop,          nullptr};
    // Set before SQLite starts (else refused, and nothing changes): no block exists yet.
    slabs().block = static_cast<std::size_t>(round_up(4096 + page_header));
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) slabs().block = 0;
  });
}

}  // namespace vellumdock::db::sqlite
