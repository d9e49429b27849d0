// The word sort of 8-bit text findexes: entries collected in memory by word,
// spilled to work files in sorted segments, merged word by word.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "core/storage/BatchWorker.h"
#include "core/storage/WordSource.h"
#include "errors/Exception.h"

class CGlobalDefs;

NVX_EXCEPTION_CLASS(TextWordSort);

// CTextWordSort sorts the 8-bit text entries of a findex build by word
// (bytewise), then by row key, entries equal in both in the order they were
// added: the order of a stable sort (builder/doc/wordsort_format.md). It hands the
// result out word by word as a CWordSource.
//
// Entries are collected a segment at a time: each distinct word of the
// segment gets a number and a chain of slices of a byte pool, to which its
// entries' items are appended encoded, in the order they come (each item a
// varint of its 32 bits, the row key as its difference from the word's row
// key before, modulo 2^32). A full segment (segment_entries entries, or
// segment_bytes held by words, chains and hash table) is sorted — the
// distinct words by their bytes; a word whose row keys came out of order
// has its rows ordered by key when they are read — and written to a work
// file. Finish sorts the
// last segment in place; the reader then merges the segments word by word,
// the last one straight from memory. Segment files are kept in tiers: when
// kMaxSegmentFiles files of one tier wait, they are merged into one file of
// the next tier, so an entry is written again once per tier (a few times,
// growing with the logarithm of the entries) rather than once per merge,
// and fewer than kMaxSegmentFiles files of each tier stay open.
// Memory is about segment_bytes whatever the number of entries (plus, for
// a word whose row keys came out of order, its rows while it is read).
//
// Work file layout (one segment a file, words ascending, no header):
//   int16 n, n bytes of the word, uint32 row count c, int32 first row key,
//   int32 last row key, then c rows encoded as above, keys ascending; all
//   little-endian.
//
// Threads: the collecting runs on a thread of the object's own, which takes
// the entries from Add in batches (core/storage/BatchWorker.h), so that making
// entries and sorting them overlap; Finish waits for it. Add, CInPlace,
// Entries and Finish belong to one calling thread at a time, the reading to
// one thread.
//
// Ownership: borrows the settings (work file names in the group's WorkData
// folder) for its life. Work files are opened delete-on-close and go with
// the object, also on failure; the destructor stops and joins the thread.
// Failures: CTextWordSortException with the cause for a work file that cannot be
// created, written or read back whole; catalogue 11 when memory runs out. A
// failure of the sorting thread is raised by the next Add or by Finish.
class CTextWordSort final : public CWordSource {
 public:
  // Segment files of one tier merged into one of the next tier.
  static constexpr size_t kMaxSegmentFiles = 32;
  // The most items an entry has (row key, weight, position).
  static constexpr int32_t kMaxItems = 3;
  // The memory of a segment unless the caller gives another.
  static constexpr size_t kSegmentBytes = size_t{3} << 20;

  // Requires: 1 <= item_count <= kMaxItems (the row key first);
  // segment_entries >= 1.
  CTextWordSort(const CGlobalDefs& settings, int32_t item_count, int32_t segment_entries,
                size_t segment_bytes = kSegmentBytes);
  ~CTextWordSort() override;
  CTextWordSort(const CTextWordSort&) = delete;
  CTextWordSort& operator=(const CTextWordSort&) = delete;

  // Adds one entry: word (1 to 32767 bytes, no NUL) and its item_count
  // items, the row key first. Only before Finish.
  void Add(std::string_view word, const int32_t* items) {
    assert(!merge_);  // entries come before Finish
    CBatch& batch = worker_->Filling();
    if (!batch.Fits(word.size())) Grow(batch, word.size());
    batch.AddInRoom(word, items, item_count_);
    if (batch.count == kBatchEntries) Hand();
  }
  // Adds entries whose words the caller cuts in place, for the hot loop of
  // a build: Room gives memory for the next entry's word, at most bytes
  // long; Add adds the entry of the word (1 to the bytes asked for, no NUL)
  // that lies at its start. It keeps the batch being filled at hand, so
  // that an entry costs few loads where it lives on the caller's stack.
  // Made for one text at a time, only before Finish; no other adding while
  // it is used.
  class CInPlace;
  // Ends the adding and prepares the merge.
  void Finish();
  // The entries added.
  int64_t Entries() const { return entries_ + static_cast<int64_t>(worker_->Filling().count); }

  // After Finish.
  bool NextWord(CSortEntry& word) override;
  int32_t ReadItems(int32_t* rows, int32_t max_rows) override;

  class CSegment;
  class CMemorySegment;
  class CFileSegment;
  class CMerge;

 private:
  // Up to eight bytes from bytes on as a little-endian number, zero-padded:
  // fixed-size loads only, each inside the n bytes.
  static uint64_t LoadUpTo8(const char* bytes, size_t n) {
    if (n >= 8) {
      uint64_t value;
      std::memcpy(&value, bytes, 8);
      return value;
    }
    if (n >= 4) {
      uint32_t low, high;
      std::memcpy(&low, bytes, 4);
      std::memcpy(&high, bytes + n - 4, 4);
      return low | (static_cast<uint64_t>(high) << (8 * (n - 4)));
    }
    if (n == 0) return 0;
    const auto byte = [bytes](size_t at) {
      return static_cast<uint64_t>(static_cast<unsigned char>(bytes[at])) << (8 * at);
    };
    return byte(0) | byte(n / 2) | byte(n - 1);
  }
  // The hash of a word, and in prefix its first eight bytes (zero-padded).
  static uint64_t HashWord(std::string_view word, uint64_t& prefix) {
    return HashChunks(word, prefix, &LoadUpTo8);
  }
  // The same for a word that has eight bytes to read after its end.
  static uint64_t HashPadded(std::string_view word, uint64_t& prefix) {
    return HashChunks(word, prefix, [](const char* bytes, size_t n) {
      uint64_t value;
      std::memcpy(&value, bytes, 8);
      return n >= 8 ? value : value & ((uint64_t{1} << (8 * n)) - 1);
    });
  }
  // The hash of word from its eight-byte pieces, each read zero-padded by
  // load(bytes, bytes left).
  template <class Load>
  static uint64_t HashChunks(std::string_view word, uint64_t& prefix, Load load) {
    const size_t size = word.size();
    prefix = load(word.data(), size);
    uint64_t hash = (0x9E3779B97F4A7C15ULL ^ size ^ prefix) * 0xFF51AFD7ED558CCDULL;
    for (size_t at = 8; at < size; at += 8) {
      const uint64_t chunk = load(word.data() + at, size - at);
      hash ^= hash >> 32;
      hash = (hash ^ chunk) * 0xC4CEB9FE1A85EC53ULL;
    }
    return hash ^ (hash >> 29);
  }

  // The first eight bytes of a word that has eight bytes to read after its
  // end, zero-padded (HashPadded's prefix).
  static uint64_t PrefixPadded(const char* word, size_t n) {
    uint64_t value;
    std::memcpy(&value, word, 8);
    return n >= 8 ? value : value & ((uint64_t{1} << (8 * n)) - 1);
  }

  // Entries travel from Add to the sorting thread in batches of
  // kBatchEntries (core/storage/BatchWorker.h): large enough that handing one over
  // (waking the other thread) costs little against its work, small enough
  // that the batches on their way stay near 1.25 MB. An entry's word is
  // hashed where it is added, while its bytes are at hand, which leaves the
  // sorting thread (the slowest stage of a build) the lookup alone.
  static constexpr size_t kBatchEntries = 8192;
  struct CBatch {
    struct CEntry {
      uint32_t text;
      uint32_t length;
      std::array<int32_t, kMaxItems> items;
      uint64_t hash;  // HashPadded of the word
    };
    // The entries' words one after the other, with 8 bytes to spare
    // beyond the last, so that a short word is copied in fixed-size pieces
    // (a copy of a length known only at run time calls the library) and
    // hashed in whole eight-byte loads (HashPadded).
    class CText {
     public:
      const char* Data() const { return data_.get(); }
      char* End() { return data_.get() + size_; }
      size_t Size() const { return size_; }
      // Takes n bytes put at End(); requires Fits(n) before they were put.
      void Take(size_t n) { size_ += n; }
      void Clear() { size_ = 0; }
      bool Fits(size_t n) const { return size_ + n + 8 <= capacity_; }
      // Makes Fits(n) true.
      void Reserve(size_t n);
      // Requires Fits(word.size()).
      void AppendInRoom(std::string_view word) {
        const size_t n = word.size();
        char* to = data_.get() + size_;
        if (n <= 8) {
          const uint64_t bytes = LoadUpTo8(word.data(), n);
          std::memcpy(to, &bytes, 8);
        } else if (n <= 16) {
          std::memcpy(to, word.data(), 8);
          std::memcpy(to + n - 8, word.data() + n - 8, 8);
        } else {
          std::memcpy(to, word.data(), n);
        }
        size_ += n;
      }

     private:
      std::unique_ptr<char[]> data_;
      size_t size_ = 0;
      size_t capacity_ = 0;
    };
    // Room for kBatchEntries entries, made with the text's first room
    // (Grow), and the entries in it.
    std::unique_ptr<CEntry[]> entries;
    size_t count = 0;
    CText text;
    // Whether an entry of a word of n bytes needs no allocation (a batch is
    // handed over before its entries are full).
    bool Fits(size_t n) const { return text.Fits(n); }
    // Requires Fits(word.size()).
    void AddInRoom(std::string_view word, const int32_t* items, int32_t item_count) {
      text.AppendInRoom(word);
      AddEntry(word.size(), items, item_count);
    }
    // As AddInRoom for a word of length bytes put at text.End().
    void AddTaken(size_t length, const int32_t* items, int32_t item_count) {
      text.Take(length);
      AddEntry(length, items, item_count);
    }
    // An entry for the last length bytes of text.
    void AddEntry(size_t length, const int32_t* items, int32_t item_count) {
      CEntry& entry = entries[count++];
      entry.text = static_cast<uint32_t>(text.Size() - length);
      entry.length = static_cast<uint32_t>(length);
      uint64_t prefix;
      entry.hash = HashPadded(std::string_view(text.Data() + entry.text, length), prefix);
      // Item by item: a copy of a count known only at run time would call
      // the library's memmove for each entry.
      entry.items[0] = items[0];
      if (item_count > 1) entry.items[1] = items[1];
      if (item_count > 2) entry.items[2] = items[2];
    }
    bool Empty() const { return count == 0; }
    void Clear() {
      count = 0;
      text.Clear();
    }
  };
  // Makes batch.Fits(n) true.
  void Grow(CBatch& batch, size_t n);
  // Hands the full batch to the sorting thread; returns the next one.
  CBatch& Hand();
  // Entries ahead of the one added whose words' hash slots are on their way.
  static constexpr size_t kAhead = 16;
  // Adds the entries of batch to the segments, fetching each word's hash
  // slot and record from memory a few entries ahead. On the sorting thread.
  void AddBatch(const CBatch& batch);
  // AddBatch for entries of kItems items: the row encoding unrolls.
  template <size_t kItems>
  void AddEntries(const CBatch& batch);
  // Sorts the collected segment and writes it to a new segment file.
  void Spill();
  // While the last kMaxSegmentFiles segment files are of one tier, merges
  // them into one file of the next tier.
  void MergeFullTiers();
  // Merges the last count segment files into one of the next tier.
  void MergeLast(size_t count);

  const CGlobalDefs& settings_;
  const int32_t item_count_;
  // The sorting thread's, until Finish has joined it: the segment being
  // collected.
  std::unique_ptr<CMemorySegment> memory_;
  // The segment files in the order their entries were added, and the tier
  // of each (0 for a spilled segment, one more than its inputs' for a
  // merged one); tiers never rise along the list.
  std::vector<std::unique_ptr<CFileSegment>> files_;
  std::vector<int> tiers_;
  std::unique_ptr<CMerge> merge_;
  // Last, so that it stops before the members it uses go.
  std::unique_ptr<CBatchWorker<CBatch>> worker_;
  // The entries of the batches handed over.
  int64_t entries_ = 0;
};

class CTextWordSort::CInPlace {
 public:
  explicit CInPlace(CTextWordSort& sort)
      : sort_(sort), batch_(&sort.worker_->Filling()), item_count_(sort.item_count_) {}
  char* Room(size_t bytes) {
    if (!batch_->Fits(bytes)) sort_.Grow(*batch_, bytes);
    return batch_->text.End();
  }
  void Add(size_t length, const int32_t* items) {
    batch_->AddTaken(length, items, item_count_);
    if (batch_->count == kBatchEntries) batch_ = &sort_.Hand();
  }

 private:
  CTextWordSort& sort_;
  CBatch* batch_;
  const int32_t item_count_;
};
