#include "core/TextWordSort.h"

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

// The hash of a word, and in prefix its first eight bytes (zero-padded).
uint64_t HashWord(std::string_view word, uint64_t& prefix) {
  const size_t size = word.size();
  prefix = 0;
  std::memcpy(&prefix, word.data(), std::min<size_t>(size, 8));
  uint64_t hash = (0x9E3779B97F4A7C15ULL ^ size ^ prefix) * 0xFF51AFD7ED558CCDULL;
  for (size_t at = 8; at < size; at += 8) {
    uint64_t chunk = 0;
    std::memcpy(&chunk, word.data() + at, std::min<size_t>(size - at, 8));
    hash ^= hash >> 32;
    hash = (hash ^ chunk) * 0xC4CEB9FE1A85EC53ULL;
  }
  return hash ^ (hash >> 29);
}

[[noreturn]] void ThrowWorkFile(const char* what, const std::string& detail) {
  throw CTextWordSortException("Sort work file: %S (%S)", "SortFindexTable", nullptr,
                         std::string(what), detail);
}

}  // namespace

// ---- Segments ---------------------------------------------------------

// A sorted segment read word by word: Next moves to the next word
// (skipping rows not taken), PeekId and Take read its rows in order.
class CTextWordSort::CSegment {
 public:
  virtual ~CSegment() = default;
  virtual bool Next() = 0;
  // The row key of the next row; requires Left() > 0.
  virtual int32_t PeekId() = 0;
  // Copies n <= Left() rows to rows.
  virtual void Take(int32_t* rows, uint32_t n) = 0;

  std::string_view Word() const { return word_; }
  uint32_t Left() const { return left_; }
  uint32_t Count() const { return count_; }
  int32_t FirstId() const { return first_id_; }
  int32_t LastId() const { return last_id_; }

 protected:
  std::string_view word_;
  uint32_t left_ = 0;
  uint32_t count_ = 0;
  int32_t first_id_ = 0;
  int32_t last_id_ = 0;
};

// The entries of the segment being collected, then, once sorted, a segment
// read from memory. Clear makes it collect again, keeping its capacity.
class CTextWordSort::CMemorySegment final : public CSegment {
 public:
  CMemorySegment(int32_t item_count, int32_t segment_entries)
      : item_count_(static_cast<size_t>(item_count)),
        capacity_(static_cast<size_t>(segment_entries)),
        limit_bytes_(capacity_ * EntryBytes()),
        // Left uninitialised: pages are only touched as entries come.
        items_(new int32_t[capacity_ * item_count_]),
        word_of_(new uint32_t[capacity_]) {
    slots_.assign(1024, CSlot{});
  }

  bool Full() const { return entries_ >= capacity_ || used_ >= limit_bytes_; }

  // The hash of word and its first eight bytes (prefix); starts fetching
  // the word's first slot, which Add will read.
  uint64_t Hash(std::string_view word, uint64_t& prefix) const {
    const uint64_t hash = HashWord(word, prefix);
    __builtin_prefetch(&slots_[static_cast<size_t>(hash) & (slots_.size() - 1)]);
    return hash;
  }

  // Adds an entry; hash and prefix are the word's from Hash.
  void Add(std::string_view word, uint64_t hash, uint64_t prefix, const int32_t* items) {
    const auto tag = static_cast<uint16_t>(hash >> 48);
    const auto length = static_cast<uint16_t>(word.size());
    const size_t mask = slots_.size() - 1;
    size_t slot = static_cast<size_t>(hash) & mask;
    uint32_t number = 0;
    for (;;) {
      const CSlot& held = slots_[slot];
      if (held.number == 0) {
        number = NewWord(word, prefix);
        if (words_.size() * 2 > slots_.size()) {
          Rehash();
        } else {
          slots_[slot] = {prefix, number + 1, length, tag};
        }
        break;
      }
      // Words of up to eight bytes are told apart by the slot alone.
      if (held.tag == tag && held.length == length && held.prefix == prefix &&
          (length <= 8 || std::memcmp(text_.data() + words_[held.number - 1].text + 8,
                                      word.data() + 8, length - 8u) == 0)) {
        number = held.number - 1;
        break;
      }
      slot = (slot + 1) & mask;
    }
    word_of_[entries_] = number;
    int32_t* to = items_.get() + entries_ * item_count_;
    for (size_t k = 0; k < item_count_; ++k) to[k] = items[k];
    ++entries_;
    used_ += EntryBytes();
  }

  // Sorts the collected entries and puts the reader before the first word.
  void Sort() {
    const size_t word_count = words_.size();
    counts_.assign(word_count, 0);
    for (size_t entry = 0; entry < entries_; ++entry) ++counts_[word_of_[entry]];
    order_.resize(word_count);
    std::iota(order_.begin(), order_.end(), 0U);
    std::sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) {
      const CWordInfo& x = words_[a];
      const CWordInfo& y = words_[b];
      if (x.key != y.key) return x.key < y.key;
      return Rest(x) < Rest(y);
    });
    start_.resize(word_count);
    uint32_t running = 0;
    for (uint32_t number : order_) {
      start_[number] = running;
      running += counts_[number];
    }
    if (!sorted_) sorted_.reset(new int32_t[capacity_ * item_count_]);
    fill_.assign(start_.begin(), start_.end());
    out_of_order_.assign(word_count, 0);
    const size_t width = item_count_;
    for (size_t entry = 0; entry < entries_; ++entry) {
      const uint32_t number = word_of_[entry];
      const uint32_t at = fill_[number]++;
      const int32_t* from = items_.get() + entry * width;
      int32_t* to = sorted_.get() + static_cast<size_t>(at) * width;
      for (size_t k = 0; k < width; ++k) to[k] = from[k];
      // The entry before, of the same word, went to the row before.
      if (at > start_[number] && from[0] < to[-static_cast<std::ptrdiff_t>(width)]) {
        out_of_order_[number] = 1;
      }
    }
    for (uint32_t number = 0; number < word_count; ++number) {
      if (out_of_order_[number] != 0) SortById(start_[number], counts_[number]);
    }
    position_ = 0;
  }

  // Writes the sorted segment to out, word by word.
  void WriteTo(CFileSegment& out);

  void Clear() {
    entries_ = 0;
    used_ = 0;
    words_.clear();
    text_.clear();
    std::fill(slots_.begin(), slots_.end(), CSlot{});
    position_ = 0;
    left_ = 0;
  }

  bool Next() override {
    if (position_ >= order_.size()) return false;
    const uint32_t number = order_[position_++];
    word_ = Text(number);
    count_ = left_ = counts_[number];
    row_ = start_[number];
    first_id_ = sorted_[row_ * item_count_];
    last_id_ = sorted_[(row_ + left_ - 1) * item_count_];
    return true;
  }
  int32_t PeekId() override { return sorted_[row_ * item_count_]; }
  void Take(int32_t* rows, uint32_t n) override {
    std::memcpy(rows, sorted_.get() + row_ * item_count_, n * item_count_ * sizeof(int32_t));
    row_ += n;
    left_ -= n;
  }
  const int32_t* Rows() const { return sorted_.get() + row_ * item_count_; }

 private:
  // A distinct word: key, its first eight bytes big-endian (so that keys
  // compare as the bytes do); where its bytes start in text_; its length.
  struct CWordInfo {
    uint64_t key;
    uint32_t text;
    uint16_t length;
  };
  // A hash slot: the word's first eight bytes as stored, its number + 1
  // (0: a free slot), its length and 16 more bits of its hash.
  struct CSlot {
    uint64_t prefix;
    uint32_t number;
    uint16_t length;
    uint16_t tag;
  };
  // Held per distinct word besides its bytes: its record, two slots, and
  // count, start, fill, order and out-of-order mark while sorting.
  static constexpr size_t kWordBytes = sizeof(CWordInfo) + 2 * sizeof(CSlot) + 17;

  // Per entry: its items twice (collected and sorted) and its word number.
  size_t EntryBytes() const { return 2 * item_count_ * sizeof(int32_t) + sizeof(uint32_t); }

  std::string_view Text(uint32_t number) const {
    const CWordInfo& info = words_[number];
    return {text_.data() + info.text, info.length};
  }

  // The bytes of a word after its key.
  std::string_view Rest(const CWordInfo& info) const {
    const size_t skip = std::min<size_t>(info.length, 8);
    return {text_.data() + info.text + skip, info.length - skip};
  }

  uint32_t NewWord(std::string_view word, uint64_t prefix) {
    const auto number = static_cast<uint32_t>(words_.size());
    words_.push_back({__builtin_bswap64(prefix), static_cast<uint32_t>(text_.size()),
                      static_cast<uint16_t>(word.size())});
    text_.insert(text_.end(), word.begin(), word.end());
    used_ += kWordBytes + word.size();
    return number;
  }

  void Rehash() {
    slots_.assign(slots_.size() * 2, CSlot{});
    const size_t mask = slots_.size() - 1;
    for (uint32_t number = 0; number < words_.size(); ++number) {
      uint64_t prefix;
      const std::string_view word = Text(number);
      const uint64_t hash = HashWord(word, prefix);
      size_t slot = static_cast<size_t>(hash) & mask;
      while (slots_[slot].number != 0) slot = (slot + 1) & mask;
      slots_[slot] = {prefix, number + 1, static_cast<uint16_t>(word.size()),
                      static_cast<uint16_t>(hash >> 48)};
    }
  }

  // Orders count rows from row first by row key, keeping the order of equal
  // keys.
  void SortById(uint32_t first, uint32_t count) {
    const size_t width = item_count_;
    int32_t* rows = sorted_.get() + static_cast<size_t>(first) * width;
    std::vector<uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0U);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return rows[a * width] < rows[b * width];
    });
    std::vector<int32_t> copy(rows, rows + static_cast<size_t>(count) * width);
    for (uint32_t at = 0; at < count; ++at) {
      std::memcpy(rows + at * width, copy.data() + order[at] * width, width * sizeof(int32_t));
    }
  }

  const size_t item_count_;
  const size_t capacity_;
  const size_t limit_bytes_;
  // Collected: items of every entry, each entry's word number; the bytes
  // the segment holds by the reckoning of Full.
  std::unique_ptr<int32_t[]> items_;
  std::unique_ptr<uint32_t[]> word_of_;
  size_t entries_ = 0;
  size_t used_ = 0;
  // Distinct words: records, bytes, hash slots (see Add).
  std::vector<CWordInfo> words_;
  std::vector<char> text_;
  std::vector<CSlot> slots_;
  // Sorted: entries of each word, word numbers in word order, first and
  // next row of each word, the rows, words whose rows need ordering by key.
  std::vector<uint32_t> counts_;
  std::vector<uint32_t> order_;
  std::vector<uint32_t> start_;
  std::vector<uint32_t> fill_;
  std::unique_ptr<int32_t[]> sorted_;
  std::vector<char> out_of_order_;
  // Reader: next place in order_, next row of the current word.
  size_t position_ = 0;
  size_t row_ = 0;
};

// A segment in a work file: written once word by word, then read back.
class CTextWordSort::CFileSegment final : public CSegment {
 public:
  CFileSegment(const CGlobalDefs& settings, int32_t item_count)
      : row_size_(static_cast<size_t>(item_count) * sizeof(int32_t)), buffer_(kFileBuffer) {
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
  }
  void AppendRows(const int32_t* rows, size_t n) { PutBytes(rows, n * row_size_); }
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
    Skip(static_cast<uint64_t>(left_) * row_size_);
    left_ = 0;
    if (read_ == written_ && begin_ == end_) return false;
    Ensure(2);
    int16_t length;
    std::memcpy(&length, buffer_.data() + begin_, 2);
    if (length <= 0) ThrowWorkFile("damaged", file_.Path());
    Ensure(kWordHeadFixed + static_cast<size_t>(length));
    const char* head = buffer_.data() + begin_;
    word_text_.assign(head + 2, static_cast<size_t>(length));
    word_ = word_text_;
    std::memcpy(&count_, head + 2 + length, 4);
    std::memcpy(&first_id_, head + 6 + length, 4);
    std::memcpy(&last_id_, head + 10 + length, 4);
    left_ = count_;
    begin_ += kWordHeadFixed + static_cast<size_t>(length);
    return true;
  }
  int32_t PeekId() override {
    Ensure(row_size_);
    int32_t id;
    std::memcpy(&id, buffer_.data() + begin_, sizeof id);
    return id;
  }
  void Take(int32_t* rows, uint32_t n) override {
    auto* to = reinterpret_cast<char*>(rows);
    size_t bytes = static_cast<size_t>(n) * row_size_;
    while (bytes > 0) {
      if (begin_ == end_) Ensure(std::min(bytes, buffer_.size()));
      const size_t take = std::min(bytes, end_ - begin_);
      std::memcpy(to, buffer_.data() + begin_, take);
      to += take;
      begin_ += take;
      bytes -= take;
    }
    left_ -= n;
  }

 private:
  template <class Value>
  void Put(Value value) {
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
  // At least n bytes of the file wait in the buffer from begin_ on.
  void Ensure(size_t n) {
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
    if (end_ - begin_ < n) ThrowWorkFile("ended early", file_.Path());
  }
  void Skip(uint64_t bytes) {
    while (bytes > 0) {
      if (begin_ == end_) Ensure(static_cast<size_t>(std::min<uint64_t>(bytes, buffer_.size())));
      const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes, end_ - begin_));
      begin_ += take;
      bytes -= take;
    }
  }

  const size_t row_size_;
  File file_;
  std::vector<char> buffer_;
  // Writing: buffer_[0, end_) waits. Reading: buffer_[begin_, end_) is
  // unread; read_ bytes of written_ came from the file.
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t written_ = 0;
  uint64_t read_ = 0;
  std::string word_text_;
};

void CTextWordSort::CMemorySegment::WriteTo(CFileSegment& out) {
  while (Next()) {
    out.BeginWord(word_, left_, first_id_, last_id_);
    out.AppendRows(Rows(), left_);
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
  explicit CMerge(std::vector<CSegment*> segments)
      : segments_(std::move(segments)), valid_(segments_.size(), false) {}

  bool NextWord() {
    if (!started_) {
      started_ = true;
      for (size_t at = 0; at < segments_.size(); ++at) valid_[at] = segments_[at]->Next();
    } else {
      for (size_t at : active_) valid_[at] = segments_[at]->Next();
    }
    active_.clear();
    std::string_view least;
    for (size_t at = 0; at < segments_.size(); ++at) {
      if (!valid_[at]) continue;
      const std::string_view word = segments_[at]->Word();
      if (active_.empty() || word < least) {
        active_.assign(1, at);
        least = word;
      } else if (word == least) {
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
  std::vector<CSegment*> segments_;
  std::vector<bool> valid_;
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
                             int32_t segment_entries)
    : settings_(settings), item_count_(item_count) {
  assert(item_count >= 1 && item_count <= kMaxItems && segment_entries >= 1);
  try {
    memory_ = std::make_unique<CMemorySegment>(item_count, segment_entries);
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

void CTextWordSort::Add(std::string_view word, const int32_t* items) {
  assert(!merge_);  // entries come before Finish
  CBatch& batch = worker_->Filling();
  try {
    CBatch::CEntry& entry = batch.entries.emplace_back();
    entry.text = static_cast<uint32_t>(batch.text.size());
    entry.length = static_cast<uint32_t>(word.size());
    std::copy(items, items + item_count_, entry.items.begin());
    batch.text.insert(batch.text.end(), word.begin(), word.end());
  } catch (const std::bad_alloc&) {
    throw CTextWordSortException(kErrOutOfMemory, "SortFindexTable", nullptr);
  }
  ++entries_;
  if (batch.entries.size() == kBatchEntries) worker_->Hand();
}

void CTextWordSort::AddBatch(const CBatch& batch) {
  constexpr size_t kAhead = 16;
  const size_t count = batch.entries.size();
  auto word = [&](size_t at) {
    const CBatch::CEntry& entry = batch.entries[at];
    return std::string_view(batch.text.data() + entry.text, entry.length);
  };
  // hashes[at % kAhead] and prefixes[at % kAhead]: those of entry at, for
  // the next kAhead entries.
  std::array<uint64_t, kAhead> hashes;
  std::array<uint64_t, kAhead> prefixes;
  for (size_t at = 0; at < std::min(count, kAhead); ++at) {
    hashes[at] = memory_->Hash(word(at), prefixes[at]);
  }
  for (size_t at = 0; at < count; ++at) {
    const size_t ring = at % kAhead;
    if (memory_->Full()) Spill();
    memory_->Add(word(at), hashes[ring], prefixes[ring], batch.entries[at].items.data());
    if (at + kAhead < count) hashes[ring] = memory_->Hash(word(at + kAhead), prefixes[ring]);
  }
}

void CTextWordSort::Spill() {
  memory_->Sort();
  auto file = std::make_unique<CFileSegment>(settings_, item_count_);
  memory_->WriteTo(*file);
  files_.push_back(std::move(file));
  memory_->Clear();
  if (files_.size() >= kMaxSegmentFiles) MergeFiles();
}

void CTextWordSort::MergeFiles() {
  std::vector<CSegment*> inputs;
  for (const auto& file : files_) inputs.push_back(file.get());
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
  files_.clear();
  files_.push_back(std::move(out));
}

void CTextWordSort::Finish() {
  assert(!merge_);  // once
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
