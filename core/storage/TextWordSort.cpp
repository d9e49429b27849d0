#include "core/storage/TextWordSort.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <numeric>
#include <string>
#include <system_error>

#include "core/GlobalDefs.h"
#include "core/STDFUN.h"
#include "errors/ErrorNumbers.h"
#include "platform/File.h"

namespace {

// Rows handed on at a time where a word's rows are copied in pieces.
constexpr int32_t kRowsAtATime = 4096;
// The read and write buffer of a segment file.
constexpr size_t kFileBuffer = size_t{1} << 14;
// The part of a word's record in a segment file before its rows.
constexpr size_t kWordHeadFixed = 2 + 4 + 4 + 4;
// The most bytes that one encoded row takes: five an item.
constexpr size_t kMaxRowBytes = 5 * CTextWordSort::kMaxItems;

[[noreturn]] void ThrowWorkFile(const char* what, const std::string& detail) {
  throw CTextWordSortException("Sort work file: %S (%S)", "SortFindexTable", nullptr,
                         std::string(what), detail);
}

// Rows are held and written encoded: each item a varint of its 32 bits
// (seven bits a byte, low bits first, the high bit set on every byte but
// the last; a negative item takes five bytes); the row key as its
// difference from the row key before it in the word (from 0 for the
// word's first row, modulo 2^32), the other items as they are. Row keys
// mostly ascend and positions and weights are small, so most rows take one
// byte an item.

// Writes value at out as a varint; returns the bytes written.
inline size_t PutVarint(uint32_t value, uint8_t* out) {
  size_t at = 0;
  while (value >= 0x80) {
    out[at++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[at++] = static_cast<uint8_t>(value);
  return at;
}

// Encodes row (kItems items, after the row key previous) into out, which
// has room for kMaxRowBytes; returns the bytes written.
template <size_t kItems>
inline size_t EncodeRow(const int32_t* row, int32_t previous, uint8_t* out) {
  static_assert(kItems >= 1 && kItems <= 3);
  const auto value = [row, previous](size_t k) {
    return static_cast<uint32_t>(row[k]) - (k == 0 ? static_cast<uint32_t>(previous) : 0U);
  };
  uint32_t all = 0;
  uint32_t packed = 0;
  for (size_t k = 0; k < kItems; ++k) {
    all |= value(k);
    packed |= value(k) << (8 * k);
  }
  if (all < 0x80) {
    // One byte an item: the row in one store of four bytes.
    std::memcpy(out, &packed, sizeof packed);
    return kItems;
  }
  size_t at = 0;
  for (size_t k = 0; k < kItems; ++k) at += PutVarint(value(k), out + at);
  return at;
}

size_t EncodeRow(const int32_t* row, size_t items, int32_t previous, uint8_t* out) {
  switch (items) {
    case 1:
      return EncodeRow<1>(row, previous, out);
    case 2:
      return EncodeRow<2>(row, previous, out);
    default:
      return EncodeRow<3>(row, previous, out);
  }
}

// Decodes a row that EncodeRow wrote at from, which has kMaxRowBytes bytes
// to read; returns where the row ends, or null for an item of more than
// five bytes.
template <size_t kItems>
inline const uint8_t* DecodeRowAt(const uint8_t* from, int32_t previous, int32_t* row) {
  uint32_t head;
  std::memcpy(&head, from, sizeof head);
  constexpr uint32_t kHighBits = 0x808080U >> (8 * (3 - kItems));
  if ((head & kHighBits) == 0) {
    for (size_t k = 0; k < kItems; ++k) {
      const uint32_t value = (head >> (8 * k)) & 0xFF;
      row[k] = static_cast<int32_t>(k == 0 ? static_cast<uint32_t>(previous) + value : value);
    }
    return from + kItems;
  }
  for (size_t k = 0; k < kItems; ++k) {
    uint32_t byte = *from++;
    uint32_t value = byte & 0x7F;
    for (int shift = 7; (byte & 0x80) != 0; shift += 7) {
      if (shift > 28) return nullptr;
      byte = *from++;
      value |= (byte & 0x7F) << shift;
    }
    row[k] = static_cast<int32_t>(k == 0 ? static_cast<uint32_t>(previous) + value : value);
  }
  return from;
}

// Decodes count rows at from, which has kMaxRowBytes bytes to read for each
// row, the first after the row key previous; returns where the last ends,
// or null as DecodeRowAt does. The width is a constant of each instance, so
// that the item loop unrolls.
template <size_t kItems>
const uint8_t* DecodeRowsAt(const uint8_t* from, size_t count, int32_t previous, int32_t* rows) {
  for (size_t row = 0; row < count; ++row) {
    from = DecodeRowAt<kItems>(from, previous, rows + row * kItems);
    if (from == nullptr) return nullptr;
    previous = rows[row * kItems];
  }
  return from;
}

const uint8_t* DecodeRowsAt(const uint8_t* from, size_t count, size_t items, int32_t previous,
                            int32_t* rows) {
  switch (items) {
    case 1:
      return DecodeRowsAt<1>(from, count, previous, rows);
    case 2:
      return DecodeRowsAt<2>(from, count, previous, rows);
    default:
      return DecodeRowsAt<3>(from, count, previous, rows);
  }
}

}  // namespace

// ---- Segments ---------------------------------------------------------

// A sorted segment read word by word: Next moves to the next word
// (skipping rows not taken), PeekId and Take read its rows in order
// through ReadRows of the segment's kind.
class CTextWordSort::CSegment {
 public:
  explicit CSegment(int32_t item_count) : item_count_(static_cast<size_t>(item_count)) {}
  virtual ~CSegment() = default;
  virtual bool Next() = 0;

  // The row key of the next row; requires Left() > 0.
  int32_t PeekId() {
    if (!pending_) {
      ReadRow(next_row_.data());
      pending_ = true;
    }
    return next_row_[0];
  }
  // Copies n <= Left() rows to rows.
  void Take(int32_t* rows, uint32_t n) {
    if (n == 0) return;
    left_ -= n;
    if (pending_) {
      std::copy_n(next_row_.begin(), item_count_, rows);
      pending_ = false;
      rows += item_count_;
      --n;
    }
    ReadRows(rows, n);
  }

  std::string_view Word() const { return word_; }
  // Whether the current word comes before other's in byte order: by their
  // first eight bytes as a number (words hold no NUL, so zero-padding
  // orders a shorter word first), then by the bytes after them.
  bool Before(const CSegment& other) const {
    if (key_ != other.key_) return key_ < other.key_;
    return Rest() < other.Rest();
  }
  bool SameWord(const CSegment& other) const {
    return key_ == other.key_ && Rest() == other.Rest();
  }
  uint32_t Left() const { return left_; }
  uint32_t Count() const { return count_; }
  int32_t FirstId() const { return first_id_; }
  int32_t LastId() const { return last_id_; }

 protected:
  // Reads the current word's next n rows, in order, to rows.
  virtual void ReadRows(int32_t* rows, uint32_t n) = 0;
  void ReadRow(int32_t* row) { ReadRows(row, 1); }
  // Starts a word of count rows; its rows are read from the first on.
  void StartWord(std::string_view word, uint32_t count, int32_t first_id, int32_t last_id) {
    word_ = word;
    key_ = __builtin_bswap64(LoadUpTo8(word.data(), word.size()));
    count_ = left_ = count;
    first_id_ = first_id;
    last_id_ = last_id;
    pending_ = false;
  }
  // The bytes of the current word after its first eight.
  std::string_view Rest() const { return word_.substr(std::min<size_t>(word_.size(), 8)); }
  // Reads the rows of the current word left unread.
  void SkipRows() {
    std::array<int32_t, kMaxItems> scratch;
    if (pending_ && left_ > 0) Take(scratch.data(), 1);
    while (left_ > 0) {
      ReadRow(scratch.data());
      --left_;
    }
  }

  const size_t item_count_;
  std::string_view word_;
  // The first eight bytes of word_, zero-padded, big-endian.
  uint64_t key_ = 0;
  uint32_t left_ = 0;
  uint32_t count_ = 0;
  int32_t first_id_ = 0;
  int32_t last_id_ = 0;

 private:
  // A row read ahead by PeekId.
  std::array<int32_t, kMaxItems> next_row_{};
  bool pending_ = false;
};

// The entries of the segment being collected, then, once sorted, a segment
// read from memory. Each distinct word holds its rows encoded, in the order
// they came, in a chain of slices of a byte pool; a word whose row keys came
// out of order is decoded and ordered by key when it is read. Clear makes
// it collect again, keeping its pool.
class CTextWordSort::CMemorySegment final : public CSegment {
 public:
  CMemorySegment(int32_t item_count, int32_t segment_entries, size_t segment_bytes)
      : CSegment(item_count),
        capacity_(static_cast<size_t>(segment_entries)),
        limit_bytes_(segment_bytes) {
    slots_.assign(1024, CSlot{});
    mask_ = slots_.size() - 1;
    held_ = Held();
    room_ = capacity_;
  }

  // Never while empty: a segment holds at least one entry.
  bool Full() const { return room_ == 0; }

  // Starts fetching the slot that hash points at, which Add will read.
  void FetchSlot(uint64_t hash) const {
    __builtin_prefetch(&slots_[static_cast<size_t>(hash) & mask_]);
  }

  // Starts fetching the record of the word in the slot that hash points at
  // (its fetch from FetchSlot has arrived): the word's own unless slots
  // collide.
  void FetchWord(uint64_t hash) const {
    const uint32_t number = slots_[static_cast<size_t>(hash) & mask_].number;
    if (number != 0) __builtin_prefetch(&words_[number - 1], 1);
  }

  // Adds an entry of kItems (the item count) items; hash and prefix are
  // the word's from HashPadded. Inlined into the loop over a batch, which
  // spares every entry a call's saving and restoring of registers.
  template <size_t kItems>
  [[gnu::always_inline]] void Add(std::string_view word, uint64_t hash, uint64_t prefix,
                                  const int32_t* items) {
    const size_t length = word.size();
    const uint32_t check = SlotCheck(length, hash);
    size_t slot = static_cast<size_t>(hash) & mask_;
    uint32_t number = 0;
    // Whether a word or a block of the pool came, which is when Held()
    // changes.
    bool grew = false;
    for (;;) {
      const CSlot& held = slots_[slot];
      if (held.number == 0) {
        number = NewWord(word, prefix);
        grew = true;
        if ((size_t{number} + 1) * 2 > mask_ + 1) {
          Rehash();
        } else {
          slots_[slot] = {prefix, number + 1, check};
        }
        break;
      }
      // Words of up to eight bytes are told apart by the slot alone.
      if (held.check == check && held.prefix == prefix &&
          (length <= 8 || std::memcmp(text_.data() + words_[held.number - 1].text + 8,
                                      word.data() + 8, length - 8) == 0)) {
        number = held.number - 1;
        break;
      }
      slot = (slot + 1) & mask_;
    }
    CWordInfo& info = words_[number];
    const int32_t id = items[0];
    // The least and the greatest row key are the first and the last while
    // the keys come in order; OrderRows finds them for the other words.
    if (info.count == 0) {
      info.first = id;
    } else {
      info.out_of_order |= static_cast<uint8_t>(id < info.previous);
    }
    size_t size;
    const uint32_t slice_room = info.link - info.write;
    if (slice_room >= kMaxRowBytes) {
      size = EncodeRow<kItems>(items, info.previous, pool_.At(info.write));
      info.write += static_cast<uint32_t>(size);
    } else {
      std::array<uint8_t, kMaxRowBytes> bytes;
      size = EncodeRow<kItems>(items, info.previous, bytes.data());
      if (size <= 4 && slice_room >= 4) {
        // A short row that the slice holds: one store of four bytes.
        std::memcpy(pool_.At(info.write), bytes.data(), 4);
        info.write += static_cast<uint32_t>(size);
      } else {
        const size_t pool_bytes = pool_.Bytes();
        Append(info, bytes.data(), size);
        grew |= pool_.Bytes() != pool_bytes;
      }
    }
    info.previous = id;
    ++info.count;
    info.bytes += static_cast<uint32_t>(size);
    --room_;
    if (grew) {
      held_ = Held();
      if (held_ >= limit_bytes_) room_ = 0;
    }
  }

  // Orders the collected words and puts the reader before the first.
  void Sort() {
    std::sort(keys_.begin(), keys_.end(), [this](const CWordKey& x, const CWordKey& y) {
      if (x.key != y.key) return x.key < y.key;
      return Rest(words_[x.number]) < Rest(words_[y.number]);
    });
    position_ = 0;
    left_ = 0;
  }

  // Writes the sorted segment to out, word by word.
  void WriteTo(CFileSegment& out);

  void Clear() {
    room_ = capacity_;
    words_.clear();
    keys_.clear();
    text_.clear();
    std::fill(slots_.begin(), slots_.end(), CSlot{});
    pool_.Clear();
    held_ = Held();
    position_ = 0;
    left_ = 0;
  }

  bool Next() override {
    if (position_ >= keys_.size()) return false;
    const CWordKey& next = keys_[position_++];
    current_ = &words_[next.number];
    current_head_ = next.head;
    StartWord(Text(*current_), current_->count, current_->first, current_->previous);
    chain_ = CChain(pool_, current_head_);
    unread_ = current_->bytes;
    previous_ = 0;
    ordered_.clear();
    ordered_at_ = 0;
    if (current_->out_of_order != 0) {
      OrderRows();
      first_id_ = ordered_.front();
      last_id_ = ordered_[(count_ - 1) * item_count_];
    }
    return true;
  }

 protected:
  void ReadRows(int32_t* rows, uint32_t n) override {
    if (!ordered_.empty()) {
      std::copy_n(ordered_.data() + ordered_at_, n * item_count_, rows);
      ordered_at_ += n * item_count_;
      return;
    }
    // A row that may go on in the next slice: its bytes, gathered first
    // as far as the word's bytes go, zero-padded.
    std::array<uint8_t, kMaxRowBytes> gathered;
    for (uint32_t at = 0; at < n;) {
      int32_t* row = rows + at * item_count_;
      // The rows that surely lie whole in the slice go at once.
      size_t count = std::min<size_t>(n - at, chain_.Room() / kMaxRowBytes);
      const uint8_t* from = chain_.At();
      if (count == 0) {
        gathered.fill(0);
        CChain ahead = chain_;
        const size_t have = std::min<size_t>(kMaxRowBytes, unread_);
        for (size_t byte = 0; byte < have; ++byte) gathered[byte] = ahead.Byte(pool_);
        from = gathered.data();
        count = 1;
      }
      const uint8_t* past = DecodeRowsAt(from, count, item_count_, previous_, row);
      assert(past != nullptr);  // the segment's own encoding
      const auto used = static_cast<size_t>(past - from);
      if (from == chain_.At()) {
        chain_.Skip(used);
      } else {
        for (size_t byte = 0; byte < used; ++byte) chain_.Byte(pool_);
      }
      unread_ -= used;
      at += static_cast<uint32_t>(count);
      previous_ = rows[(at - 1) * item_count_];
    }
  }

 private:
  // The byte pool: blocks of kBlock bytes, kept across Clear; an address
  // is a block number times kBlock plus an offset, and a slice never
  // crosses a block.
  class CPool {
   public:
    static constexpr uint32_t kBlock = 1U << 16;
    uint32_t Allocate(uint32_t size) {
      if (fill_ + size > kBlock) {
        if (in_use_ == blocks_.size()) blocks_.emplace_back(new uint8_t[kBlock]);
        ++in_use_;
        fill_ = 0;
      }
      const uint32_t address = (in_use_ - 1) * kBlock + fill_;
      fill_ += size;
      return address;
    }
    uint8_t* At(uint32_t address) const {
      return blocks_[address / kBlock].get() + address % kBlock;
    }
    size_t Bytes() const { return static_cast<size_t>(in_use_) * kBlock; }
    void Clear() {
      in_use_ = 0;
      fill_ = kBlock;
    }

   private:
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    uint32_t in_use_ = 0;
    uint32_t fill_ = kBlock;
  };
  // Slice sizes by level: a word's first slice is the smallest, each next
  // one a level larger up to the last. A slice's last four bytes hold the
  // address of the next.
  static constexpr std::array<uint32_t, 8> kSliceBytes = {8, 16, 32, 64, 128, 256, 512, 1024};
  static constexpr uint8_t kLastLevel = kSliceBytes.size() - 1;
  static constexpr uint32_t kLinkBytes = 4;

  // A distinct word, the part that each of its entries reads and writes,
  // half a cache line: where its bytes start in text_; its length; its
  // chain (where the next byte goes, where the current slice's link
  // starts, the current slice's level); its rows, the first row key added,
  // the rows' encoded bytes, the last row key added, and whether a row key
  // came below the one before it. (The counters that every entry adds to
  // lie apart, which keeps the compiler from adding them as a vector.)
  struct alignas(32) CWordInfo {
    uint32_t text;
    uint16_t length;
    uint8_t level;
    uint8_t out_of_order;
    uint32_t write;
    uint32_t link;
    uint32_t count;
    int32_t first;
    uint32_t bytes;
    int32_t previous;
  };
  static_assert(sizeof(CWordInfo) == 32);
  // The rest of a distinct word, read when the segment is sorted and
  // read: its key, its first eight bytes big-endian (so that keys compare
  // as the bytes do); its chain's first slice; its number (its place in
  // words_). Sorting orders these records themselves, so that the sort
  // reads them one after the other.
  struct CWordKey {
    uint64_t key;
    uint32_t head;
    uint32_t number;
  };
  // A hash slot: the word's first eight bytes as stored, its number + 1
  // (0: a free slot), and its SlotCheck.
  struct CSlot {
    uint64_t prefix;
    uint32_t number;
    uint32_t check;
  };
  // A word's length (16 bits) and 16 more bits of its hash, compared at once.
  static uint32_t SlotCheck(size_t length, uint64_t hash) {
    return static_cast<uint32_t>(length & 0xFFFF) | static_cast<uint32_t>(hash >> 48) << 16;
  }
  // Words longer than this are rare enough to count as this long in Held.
  static constexpr size_t kMaxWordBytes = 200;

  // Reads a chain from its first slice on.
  class CChain {
   public:
    CChain() = default;
    CChain(const CPool& pool, uint32_t head)
        : at_(pool.At(head)), link_(at_ + kSliceBytes[0] - kLinkBytes) {}
    uint8_t Byte(const CPool& pool) {
      if (at_ == link_) NextSlice(pool);
      return *at_++;
    }
    // The bytes left in the current slice; then NextSlice.
    const uint8_t* At() const { return at_; }
    size_t Room() const { return static_cast<size_t>(link_ - at_); }
    void Skip(size_t bytes) { at_ += bytes; }
    void NextSlice(const CPool& pool) {
      uint32_t next;
      std::memcpy(&next, link_, kLinkBytes);
      level_ = std::min<uint8_t>(level_ + 1, kLastLevel);
      at_ = pool.At(next);
      link_ = at_ + kSliceBytes[level_] - kLinkBytes;
    }

   private:
    const uint8_t* at_ = nullptr;
    const uint8_t* link_ = nullptr;
    uint8_t level_ = 0;
  };

  std::string_view Text(const CWordInfo& info) const {
    return {text_.data() + info.text, info.length};
  }

  // The bytes held: the pool, the word records, their bytes and the hash
  // table. A vector about to grow counts as grown, so that no
  // growth takes the segment past its bound.
  size_t Held() const {
    auto held = [](const auto& vector, size_t coming) {
      const size_t capacity = vector.capacity();
      const size_t bytes = capacity * sizeof(vector[0]);
      return vector.size() + coming > capacity ? 3 * bytes : bytes;
    };
    const size_t slots = slots_.size() * sizeof(CSlot);
    return pool_.Bytes() + held(words_, 1) + held(keys_, 1) + held(text_, kMaxWordBytes) +
           ((words_.size() + 1) * 2 > slots_.size() ? 3 * slots : slots);
  }

  // The bytes of a word after its key.
  std::string_view Rest(const CWordInfo& info) const {
    const size_t skip = std::min<size_t>(info.length, 8);
    return {text_.data() + info.text + skip, info.length - skip};
  }

  uint32_t NewWord(std::string_view word, uint64_t prefix) {
    const auto number = static_cast<uint32_t>(words_.size());
    const uint32_t head = pool_.Allocate(kSliceBytes[0]);
    keys_.push_back({__builtin_bswap64(prefix), head, number});
    words_.push_back({static_cast<uint32_t>(text_.size()), static_cast<uint16_t>(word.size()), 0,
                      0, head, head + kSliceBytes[0] - kLinkBytes, 0, 0, 0, 0});
    text_.insert(text_.end(), word.begin(), word.end());
    return number;
  }

  // Appends size encoded bytes to the chain of info, starting a larger
  // slice where the current one is full.
  void Append(CWordInfo& info, const uint8_t* bytes, size_t size) {
    for (;;) {
      const size_t take = std::min<size_t>(size, info.link - info.write);
      std::memcpy(pool_.At(info.write), bytes, take);
      info.write += static_cast<uint32_t>(take);
      bytes += take;
      size -= take;
      if (size == 0) return;
      const auto level = static_cast<uint8_t>(std::min<int>(info.level + 1, kLastLevel));
      const uint32_t next = pool_.Allocate(kSliceBytes[level]);
      std::memcpy(pool_.At(info.link), &next, kLinkBytes);
      info.level = level;
      info.write = next;
      info.link = next + kSliceBytes[level] - kLinkBytes;
    }
  }

  void Rehash() {
    slots_.assign(slots_.size() * 2, CSlot{});
    mask_ = slots_.size() - 1;
    const size_t mask = mask_;
    for (uint32_t number = 0; number < words_.size(); ++number) {
      uint64_t prefix;
      const std::string_view word = Text(words_[number]);
      const uint64_t hash = HashWord(word, prefix);
      size_t slot = static_cast<size_t>(hash) & mask;
      while (slots_[slot].number != 0) slot = (slot + 1) & mask;
      slots_[slot] = {prefix, number + 1, SlotCheck(word.size(), hash)};
    }
  }

  // Decodes the current word's rows into ordered_ and orders them by row
  // key, keeping the order of equal keys.
  void OrderRows() {
    const size_t width = item_count_;
    std::vector<int32_t> rows(static_cast<size_t>(count_) * width);
    ReadRows(rows.data(), count_);
    std::vector<uint32_t> order(count_);
    std::iota(order.begin(), order.end(), 0U);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return rows[a * width] < rows[b * width];
    });
    ordered_.resize(rows.size());
    for (uint32_t at = 0; at < count_; ++at) {
      std::copy_n(rows.data() + order[at] * width, width, ordered_.data() + at * width);
    }
  }

  const size_t capacity_;
  const size_t limit_bytes_;
  // Held() as of the last word or slice added.
  size_t held_ = 0;
  // The entries the segment takes before it is full (0: full).
  size_t room_ = 0;
  // Distinct words: records (see CWordInfo and CWordKey), bytes, hash
  // slots (see Add); their chains.
  std::vector<CWordInfo> words_;
  std::vector<CWordKey> keys_;
  std::vector<char> text_;
  std::vector<CSlot> slots_;
  // slots_.size() - 1: slots_ holds a power of two.
  size_t mask_ = 0;
  CPool pool_;
  // Reader: next place in keys_ (sorted), the
  // current word, its chain, bytes left and last row key read, and its rows (with the
  // next one's place) when they had to be ordered.
  size_t position_ = 0;
  const CWordInfo* current_ = nullptr;
  uint32_t current_head_ = 0;
  CChain chain_;
  size_t unread_ = 0;
  int32_t previous_ = 0;
  std::vector<int32_t> ordered_;
  size_t ordered_at_ = 0;
  friend class CFileSegment;
};

// A segment in a work file: written once word by word, then read back.
class CTextWordSort::CFileSegment final : public CSegment {
 public:
  CFileSegment(const CGlobalDefs& settings, int32_t item_count)
      : CSegment(item_count), buffer_(kFileBuffer) {
    CStr path;
    CSTDFUN::GetWorkTempFileName(settings, path);
    const std::string name = path.Text() ? path.Text() : "";
    // The reserved file is new and empty: opened as it is, not truncated
    // (a file truncated on opening is written back when it is closed).
    const FileOpenResult opened =
        file_.Open(name, FileMode::kOpenReadWrite, FileShare::kExclusive, {true, 0600});
    if (!opened.Opened()) {
      ::unlink(name.c_str());
      ThrowWorkFile("cannot create", name + ": " + opened.Describe());
    }
  }

  void BeginWord(std::string_view word, uint32_t count, int32_t first_id, int32_t last_id) {
    Put(static_cast<int16_t>(word.size()));
    PutBytes(word.data(), word.size());
    Put(count);
    Put(first_id);
    Put(last_id);
    previous_ = 0;
  }
  // Appends n rows of the word, in order.
  void AppendRows(const int32_t* rows, size_t n) {
    std::array<uint8_t, kMaxRowBytes> bytes;
    for (size_t row = 0; row < n; ++row) {
      const int32_t* items = rows + row * item_count_;
      PutBytes(bytes.data(), EncodeRow(items, item_count_, previous_, bytes.data()));
      previous_ = items[0];
    }
  }
  // Appends every row of the word that segment is at, encoded as they are.
  void AppendChain(const CMemorySegment& segment) {
    CMemorySegment::CChain chain(segment.pool_, segment.current_head_);
    for (size_t left = segment.current_->bytes;;) {
      const size_t take = std::min(left, chain.Room());
      PutBytes(chain.At(), take);
      left -= take;
      if (left == 0) return;
      chain.Skip(take);
      chain.NextSlice(segment.pool_);
    }
  }
  // Ends the writing; reading starts at the first word.
  void EndWriting() {
    Flush();
    try {
      file_.Seek(0);
    } catch (const std::system_error& failure) {
      ThrowWorkFile("cannot seek", failure.what());
    }
    begin_ = end_ = 0;
  }

  bool Next() override {
    SkipRows();
    if (read_ == written_ && begin_ == end_) return false;
    Ensure(2);
    int16_t length;
    std::memcpy(&length, buffer_.data() + begin_, 2);
    if (length <= 0) ThrowWorkFile("damaged", file_.Path());
    Ensure(kWordHeadFixed + static_cast<size_t>(length));
    const char* head = buffer_.data() + begin_;
    const std::string_view word(head + 2, static_cast<size_t>(length));
    if (word_text_.size() < word.size()) word_text_.resize(word.size());
    std::memcpy(word_text_.data(), word.data(), word.size());
    uint32_t count;
    int32_t first_id, last_id;
    std::memcpy(&count, head + 2 + length, 4);
    std::memcpy(&first_id, head + 6 + length, 4);
    std::memcpy(&last_id, head + 10 + length, 4);
    begin_ += kWordHeadFixed + static_cast<size_t>(length);
    StartWord(std::string_view(word_text_.data(), word.size()), count, first_id, last_id);
    previous_ = 0;
    return true;
  }

 protected:
  void ReadRows(int32_t* rows, uint32_t n) override {
    // Where the file ends within kMaxRowBytes, its rest, zero-padded.
    std::array<uint8_t, kMaxRowBytes> padded;
    for (uint32_t at = 0; at < n;) {
      int32_t* row = rows + at * item_count_;
      if (end_ - begin_ < kMaxRowBytes) Fill(kMaxRowBytes);
      const size_t have = end_ - begin_;
      const auto* from = reinterpret_cast<const uint8_t*>(buffer_.data() + begin_);
      // The rows that surely lie whole in the buffer go at once.
      size_t count = std::min<size_t>(n - at, have / kMaxRowBytes);
      if (count == 0) {
        padded.fill(0);
        std::memcpy(padded.data(), from, have);
        from = padded.data();
        count = 1;
      }
      const uint8_t* past = DecodeRowsAt(from, count, item_count_, previous_, row);
      if (past == nullptr) ThrowWorkFile("damaged", file_.Path());
      const auto used = static_cast<size_t>(past - from);
      if (used > have) ThrowWorkFile("ended early", file_.Path());
      begin_ += used;
      at += static_cast<uint32_t>(count);
      previous_ = rows[(at - 1) * item_count_];
    }
  }

 private:
  template <class Value>
  void Put(Value value) {
    if (buffer_.size() - end_ >= sizeof value) {
      // A copy of a fixed size: no call to the library.
      std::memcpy(buffer_.data() + end_, &value, sizeof value);
      end_ += sizeof value;
      return;
    }
    PutBytes(&value, sizeof value);
  }
  void PutBytes(const void* bytes, size_t n) {
    const auto* from = static_cast<const char*>(bytes);
    while (n > 0) {
      if (end_ == buffer_.size()) Flush();
      const size_t take = std::min(n, buffer_.size() - end_);
      std::memcpy(buffer_.data() + end_, from, take);
      end_ += take;
      from += take;
      n -= take;
    }
  }
  void Flush() {
    try {
      file_.Write(buffer_.data(), end_);
    } catch (const std::system_error& failure) {
      ThrowWorkFile("cannot write", failure.what());
    }
    written_ += end_;
    end_ = 0;
  }
  // Up to n bytes of the file wait in the buffer from begin_ on: fewer only
  // where the file ends.
  void Fill(size_t n) {
    if (end_ - begin_ >= n) return;
    if (n > buffer_.size()) buffer_.resize(n);  // a word longer than the buffer
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    const size_t want = static_cast<size_t>(
        std::min<uint64_t>(buffer_.size() - end_, written_ - read_));
    size_t got = 0;
    try {
      got = file_.Read(buffer_.data() + end_, want);
    } catch (const std::system_error& failure) {
      ThrowWorkFile("cannot read", failure.what());
    }
    end_ += got;
    read_ += got;
  }
  // At least n bytes of the file wait in the buffer from begin_ on.
  void Ensure(size_t n) {
    Fill(n);
    if (end_ - begin_ < n) ThrowWorkFile("ended early", file_.Path());
  }

  File file_;
  std::vector<char> buffer_;
  // Writing: buffer_[0, end_) waits. Reading: buffer_[begin_, end_) is
  // unread; read_ bytes of written_ came from the file.
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t written_ = 0;
  uint64_t read_ = 0;
  // The current word at its start (it keeps the size of the longest word).
  std::vector<char> word_text_;
  // The row key of the row written or read last in the current word.
  int32_t previous_ = 0;
};

void CTextWordSort::CMemorySegment::WriteTo(CFileSegment& out) {
  while (Next()) {
    out.BeginWord(word_, count_, first_id_, last_id_);
    if (ordered_.empty()) {
      out.AppendChain(*this);
    } else {
      out.AppendRows(ordered_.data(), count_);
    }
    left_ = 0;
  }
  out.EndWriting();
}

// ---- The merge --------------------------------------------------------

// Merges sorted segments word by word: the words of all in byte order, the
// rows of a word by row key, equal keys in the order of the segments (which
// were collected in entry order). A word whose segments' key ranges follow
// each other is handed out segment after segment. Borrows the segments.
class CTextWordSort::CMerge {
 public:
  explicit CMerge(std::vector<CSegment*> segments) : segments_(std::move(segments)) {}

  bool NextWord() {
    if (!started_) {
      started_ = true;
      for (size_t at = 0; at < segments_.size(); ++at) {
        if (segments_[at]->Next()) live_.push_back(at);
      }
    } else {
      // The segments that were at the word move on; those that end leave.
      bool ended = false;
      for (size_t at : active_) {
        if (!segments_[at]->Next()) {
          segments_[at] = nullptr;
          ended = true;
        }
      }
      if (ended) std::erase_if(live_, [this](size_t at) { return segments_[at] == nullptr; });
    }
    active_.clear();
    const CSegment* least = nullptr;
    for (size_t at : live_) {
      const CSegment* segment = segments_[at];
      if (least == nullptr || segment->Before(*least)) {
        active_.assign(1, at);
        least = segment;
      } else if (segment->SameWord(*least)) {
        active_.push_back(at);
      }
    }
    if (active_.empty()) return false;
    count_ = 0;
    first_id_ = segments_[active_.front()]->FirstId();
    last_id_ = segments_[active_.front()]->LastId();
    in_turn_ = true;
    for (size_t at = 0; at < active_.size(); ++at) {
      const CSegment& segment = *segments_[active_[at]];
      count_ += segment.Count();
      first_id_ = std::min(first_id_, segment.FirstId());
      last_id_ = std::max(last_id_, segment.LastId());
      if (at > 0 && segments_[active_[at - 1]]->LastId() > segment.FirstId()) in_turn_ = false;
    }
    next_ = 0;
    return true;
  }

  std::string_view Word() const { return segments_[active_.front()]->Word(); }
  uint32_t Count() const { return count_; }
  int32_t FirstId() const { return first_id_; }
  int32_t LastId() const { return last_id_; }

  int32_t Read(int32_t* rows, int32_t max_rows, size_t row_items) {
    int32_t count = 0;
    if (in_turn_) {
      while (count < max_rows && next_ < active_.size()) {
        CSegment& segment = *segments_[active_[next_]];
        const uint32_t take =
            std::min<uint32_t>(segment.Left(), static_cast<uint32_t>(max_rows - count));
        segment.Take(rows + static_cast<size_t>(count) * row_items, take);
        count += static_cast<int32_t>(take);
        if (segment.Left() == 0) ++next_;
      }
      return count;
    }
    while (count < max_rows) {
      CSegment* best = nullptr;
      int32_t best_id = 0;
      for (size_t at : active_) {
        CSegment& segment = *segments_[at];
        if (segment.Left() == 0) continue;
        const int32_t id = segment.PeekId();
        if (best == nullptr || id < best_id) {
          best = &segment;
          best_id = id;
        }
      }
      if (best == nullptr) break;
      best->Take(rows + static_cast<size_t>(count) * row_items, 1);
      ++count;
    }
    return count;
  }

 private:
  // The segments, null for one whose words have all been read.
  std::vector<CSegment*> segments_;
  // The segments with words left, in segment order.
  std::vector<size_t> live_;
  // The segments at the current word, in segment order.
  std::vector<size_t> active_;
  bool started_ = false;
  bool in_turn_ = true;
  size_t next_ = 0;
  uint32_t count_ = 0;
  int32_t first_id_ = 0;
  int32_t last_id_ = 0;
};

// ---- The sort ---------------------------------------------------------

CTextWordSort::CTextWordSort(const CGlobalDefs& settings, int32_t item_count,
                             int32_t segment_entries, size_t segment_bytes)
    : settings_(settings), item_count_(item_count) {
  assert(item_count >= 1 && item_count <= kMaxItems && segment_entries >= 1);
  try {
    memory_ = std::make_unique<CMemorySegment>(item_count, segment_entries, segment_bytes);
  } catch (const std::bad_alloc&) {
    throw CTextWordSortException(kErrOutOfMemory, "SortFindexTable", nullptr);
  }
  worker_ = std::make_unique<CBatchWorker<CBatch>>([this](CBatch& batch) {
    try {
      AddBatch(batch);
    } catch (const std::bad_alloc&) {
      throw CTextWordSortException(kErrOutOfMemory, "SortFindexTable", nullptr);
    }
  });
}

CTextWordSort::~CTextWordSort() = default;

void CTextWordSort::Grow(CBatch& batch, size_t n) {
  try {
    if (!batch.entries) {
      batch.entries = std::make_unique_for_overwrite<CBatch::CEntry[]>(kBatchEntries);
    }
    batch.text.Reserve(n);
  } catch (const std::bad_alloc&) {
    throw CTextWordSortException(kErrOutOfMemory, "SortFindexTable", nullptr);
  }
}

CTextWordSort::CBatch& CTextWordSort::Hand() {
  entries_ += static_cast<int64_t>(worker_->Filling().count);
  worker_->Hand();
  return worker_->Filling();
}

void CTextWordSort::CBatch::CText::Reserve(size_t n) {
  if (Fits(n)) return;
  const size_t capacity = std::max(2 * capacity_, size_ + n + 8 + 4096);
  std::unique_ptr<char[]> data(new char[capacity]);
  if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

void CTextWordSort::AddBatch(const CBatch& batch) {
  switch (item_count_) {
    case 1:
      AddEntries<1>(batch);
      break;
    case 2:
      AddEntries<2>(batch);
      break;
    default:
      AddEntries<3>(batch);
      break;
  }
}

template <size_t kItems>
void CTextWordSort::AddEntries(const CBatch& batch) {
  const size_t count = batch.count;
  const CBatch::CEntry* const entries = batch.entries.get();
  const char* const text = batch.text.Data();
  // Entry after entry: the hash slot of the word kAhead entries on is
  // fetched, the record of the word kAhead / 2 on (its slot has come), and
  // the entry is added.
  CMemorySegment& memory = *memory_;
  for (size_t at = 0; at < std::min(count, kAhead); ++at) memory.FetchSlot(entries[at].hash);
  for (size_t at = 0; at < count; ++at) {
    if (at + kAhead < count) memory.FetchSlot(entries[at + kAhead].hash);
    if (at + kAhead / 2 < count) memory.FetchWord(entries[at + kAhead / 2].hash);
    if (memory.Full()) Spill();
    const CBatch::CEntry& entry = entries[at];
    const char* const word = text + entry.text;
    memory.Add<kItems>(std::string_view(word, entry.length), entry.hash,
                       PrefixPadded(word, entry.length), entry.items.data());
  }
}

void CTextWordSort::Spill() {
  memory_->Sort();
  auto file = std::make_unique<CFileSegment>(settings_, item_count_);
  memory_->WriteTo(*file);
  files_.push_back(std::move(file));
  tiers_.push_back(0);
  memory_->Clear();
  MergeFullTiers();
}

void CTextWordSort::MergeFullTiers() {
  while (files_.size() >= kMaxSegmentFiles &&
         tiers_[files_.size() - kMaxSegmentFiles] == tiers_.back()) {
    MergeLast(kMaxSegmentFiles);
  }
}

void CTextWordSort::MergeLast(size_t count) {
  const size_t first = files_.size() - count;
  std::vector<CSegment*> inputs;
  for (size_t at = first; at < files_.size(); ++at) inputs.push_back(files_[at].get());
  CMerge merge(std::move(inputs));
  auto out = std::make_unique<CFileSegment>(settings_, item_count_);
  std::vector<int32_t> rows(static_cast<size_t>(kRowsAtATime) * static_cast<size_t>(item_count_));
  while (merge.NextWord()) {
    out->BeginWord(merge.Word(), merge.Count(), merge.FirstId(), merge.LastId());
    int32_t got;
    while ((got = merge.Read(rows.data(), kRowsAtATime, static_cast<size_t>(item_count_))) > 0) {
      out->AppendRows(rows.data(), static_cast<size_t>(got));
    }
  }
  out->EndWriting();
  const int tier = tiers_.back() + 1;
  files_.resize(first);
  tiers_.resize(first);
  files_.push_back(std::move(out));
  tiers_.push_back(tier);
}

void CTextWordSort::Finish() {
  assert(!merge_);  // once
  entries_ += static_cast<int64_t>(worker_->Filling().count);
  worker_->Finish();
  try {
    memory_->Sort();
  } catch (const std::bad_alloc&) {
    throw CTextWordSortException(kErrOutOfMemory, "SortFindexTable", nullptr);
  }
  std::vector<CSegment*> segments;
  for (const auto& file : files_) segments.push_back(file.get());
  segments.push_back(memory_.get());
  merge_ = std::make_unique<CMerge>(std::move(segments));
}

bool CTextWordSort::NextWord(CSortEntry& word) {
  assert(merge_);  // after Finish
  if (!merge_->NextWord()) return false;
  const std::string_view text = merge_->Word();
  char* key = word.Key().PreStr(static_cast<int>(text.size()));
  std::memcpy(key, text.data(), text.size());
  key[text.size()] = '\0';
  return true;
}

int32_t CTextWordSort::ReadItems(int32_t* rows, int32_t max_rows) {
  assert(merge_);  // after Finish
  return merge_->Read(rows, max_rows, static_cast<size_t>(item_count_));
}
