#pragma once
// SQLite's memory: its allocations go to the process allocator, except the page cache's blocks
// (one database page with its header, a little over 4 KiB), which come from slabs of exactly
// that size; the process allocator would round each up to its next size class (5 KiB, a sixth
// more for every cached page).
//
//   sqlite::use_page_slabs();   // once, before the first connection opens (open_database does)
//
// Takes effect only if SQLite has not started yet in the process; otherwise it changes nothing.
// Slab memory is kept for the next cached page once freed, never given back. Allocation takes a
// mutex for a few instructions; nothing blocks.
namespace vellumdock::db::sqlite {

void use_page_slabs();

}  // namespace vellumdock::db::sqlite
