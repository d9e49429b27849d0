// The "GiFIndex" unit: the search engine's reader of one findex of the
// current group: the word tree of "<name>.sdx", the runs of item rows of
// "<name>.fst" and the deleted keys of "<name>.del". See the builder's
// findex files for the layout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/storage/BFile.h"
#include "core/storage/HighStructures.h"
#include "core/sharing/LockManager.h"
#include "core/MemoryBudget.h"
#include "core/Value.h"
#include "errors/Exception.h"
#include "platform/File.h"
#include "search/SearchInternal.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(GiFIndex);

class CBlock;
class CGlobalDefs;
class CItems;
class CSortEntry;

// The keys of a key file (deleted or replaced keys), as the file holds
// them. They count against the memory budget of the thread that read them
// (core/MemoryBudget.h) for as long as the list holds them: `held` is
// taken before they are read.
struct CGiKeyList {
  std::vector<int32_t> keys;
  std::unique_ptr<CMemoryBudget::Hold> held;
};

// Results of the tree lookups.
constexpr int kLookupFound = 0;
constexpr int kLookupNotFound = 60;
constexpr int kLookupNoStop = 61;

// One (key, data-file position) pair of a leaf.
struct CGiLeafRow {
  CValue key;
  int32_t position = 0;
};

// CGiFIndex reads one findex and never writes it. OpenIndex takes one reader
// count of the findex's own lock (2, group, upper-case name), so the builder
// cannot swap the files while they are read, then opens the block file and
// the data file and checks the header against the files; CloseFiles (or the
// destructor) closes both and gives the count back.
//
// Lookups descend the four-level tree (root in block 1, level-1 and level-2
// nodes, leaves linked in key order) for either separator rule: a node key
// may be the last key of the child before it or the first key of the child
// after it, so a lookup that ends a leaf without its key goes on in the
// following leaf (by the leaf link, also across level-2 nodes). An empty
// block on the way means "past the last key".
//
// Every count and position read from the files is checked against the file
// sizes: a missing data file, a truncated file, a position outside the data
// file, a run whose count row does not fit, a child or link outside the
// block file raise catalogue error 53 (kErrIndex); a missing block file
// raises error 5, with no other error beside it when the file is gone under
// the count (the findex was dropped); a locked findex error 42. Nothing damaged reads as "no
// hits". A ".del" file that is missing means no deleted keys; one that
// exists but cannot be read, or whose count does not match its size, is
// error 53.
//
// Park gives the reader count back and keeps the files, the header and the
// tree nodes read so far for the next OpenIndex of the same findex in the
// same folder. That OpenIndex takes the reader count again and keeps them
// only when the ".sdx" and ".fst" names still lead to the very files held
// (same device, inode, size and modification time, and no publish cut off);
// otherwise it opens the findex afresh. Under its count a reader undoes a
// publish cut off by a killed process (one that holds every count no
// longer does), and OpenIndex has the statement's change checks look at
// what changed while it waited (change_watch::Renew), so the checks after
// it, those of the findex's companions (opened by OpenIfPresent under the
// findex's count) included, see the files as they stand.
// Since the builder replaces files by renaming new ones over them under all
// ten reader counts, and an open file keeps its inode, a held file that
// still answers to its name is the current one. Files changed within the last seconds before they were
// opened are never kept this way, so that a change in place within one
// tick of the file-system clock cannot pass unseen. Inside a statement
// (change_watch::Scope) these checks answer from what the statements
// before found, for as long as the kernel reports no change near the
// files and folders; a change made before the statement began is seen.
//
// Owns its files and its lock; borrows the settings, which must outlive it.
// One thread at a time. Public methods rethrow CGiFIndexException, wrap any
// other CException with their method name and turn anything else into
// CGiFIndexUnknownException.
class CGiFIndex {
 public:
  explicit CGiFIndex(const CGlobalDefs& settings);
  ~CGiFIndex();
  CGiFIndex(const CGiFIndex&) = delete;
  CGiFIndex& operator=(const CGiFIndex&) = delete;

  // Opens findex name (a plain name, any case) of the current group.
  int OpenIndex(const char* name);
  // As OpenIndex for a companion probe: false, with nothing held, when the
  // findex does not exist (its ".sdx" is missing and no publish of it was
  // cut off) or its block file cannot be opened; true when it is open.
  // A locked or damaged findex raises as OpenIndex does. Requires, inside a
  // statement: the caller holds the count of the findex whose companion
  // this is (its change checks are current).
  bool OpenIfPresent(const char* name);
  // Reads the header of findex name (a plain name, any case) as OpenIndex
  // opens the findex, under its reader count, and closes it again: Header
  // and BlockFilePath then tell what was read. Raises as OpenIndex; the
  // word tree and the data file are left for OpenIndex to check.
  int ReadHeader(const char* name);
  int CloseFiles();
  // Gives the reader count back and keeps what is open for the next
  // OpenIndex of this findex (see above). Never throws: when the count
  // cannot be given back, everything is closed.
  void Park() noexcept;

  // Positions of the rows of the keys from `from` to `to` (text keys must
  // contain `from`). With single only the key equal to `from` qualifies and
  // stop is 0 (GetRunEnd gives the end of its run). Results: kLookupFound,
  // kLookupNotFound, kLookupNoStop (stop is then the data file size).
  int FindStartStop(const CSortEntry& from, const CSortEntry& to, int32_t& start,
                    int32_t& stop, int16_t single);
  // The leaf where a scan for keys from `from` upward begins; kLookupFound
  // or kLookupNotFound (past the last key).
  int FindBlockNum(const CSortEntry& from, int32_t& leaf);
  // The pairs of leaf block `leaf` in key order and its link (0 for the last).
  int ReadLeaf(int32_t leaf, std::vector<CGiLeafRow>& rows, int32_t& next);

  int32_t GetDataFileSize() const;
  // start plus the run's row count times the row size.
  int32_t GetRunEnd(int32_t start);
  // Replaces the rows of items by the rows from start to stop and appends
  // one row with id 0; returns the bytes read. A failure leaves no rows.
  int32_t ReadItems(CItems& items, int32_t start, int32_t stop);
  // Appends the rows from start to stop behind the rows already held (the
  // closing id-0 row of an earlier read is replaced); returns the bytes read.
  int32_t ReadMoreItems(CItems& items, int32_t start, int32_t stop);
  // Appends the rows of the run that starts at start (a word's record)
  // behind the rows held, as ReadMoreItems does with the run's end; returns
  // the bytes read. When the lookup by FindStartStop (single) that found
  // start also saw where the next word's record begins, the run is read in
  // one read and its count row decides where it ends: the rows past it are
  // dropped, missing ones read after. Otherwise the count row is read
  // first (GetRunEnd). A short run read a second time is kept in memory
  // while the files are (see Park), within a small budget per reader: a
  // part of a flex index holds the runs of many words, each worth less
  // than the cost of a read of the file.
  int32_t ReadRun(CItems& items, int32_t start);
  // Whether the run that starts at start was found in (id, position) order
  // by an earlier search of these files (NoteRunInOrder). What is noted is
  // kept as long as the files are (see Park) and forgotten with them.
  bool RunKnownInOrder(int32_t start) const { return ordered_runs_.contains(start); }
  void NoteRunInOrder(int32_t start);
  // The rows that the last search of the word whose run starts at start
  // read from these files and their companions (NoteChainRows), 0 when none
  // was noted: the room the next such search takes before it reads. Kept
  // and forgotten as the runs noted in order.
  int32_t ChainRowsHint(int32_t start) const;
  void NoteChainRows(int32_t start, int32_t rows);
  // As ReadMoreItems, adding the bytes read to loaded_bytes; returns stop.
  int32_t ReadSingle(CItems& items, int32_t& loaded_bytes, int32_t start, int32_t stop);

  // The deleted keys under a reader count of the deleted-key lock (1, group,
  // upper-case name). 0 when read, 1 when there is no ".del" file. Keys
  // the budget refuses raise its error, the list left empty.
  int ReadDel(CGiKeyList& list);
  // The replaced keys of a companion (its ".rep" file: keys whose rows in
  // the findexes before it in its chain are stale), read under the reader
  // count that the open findex holds. 0 when read, 1 when there is none;
  // refused as ReadDel.
  int ReadReplacedKeys(CGiKeyList& list);

  // The words of a UTF-16 (GetFindexWordsW) or 8-bit (GetFindexWords)
  // findex that match filter (upper case) as a search word with the same
  // wildcards matches them (CSplit, WildcardMatchW), numbered
  // on from total:
  // word n is appended to list when first <= n <= first + count. total ends
  // as the number of matching words seen so far. GetFindexWords skips a
  // word that list already holds.
  int GetFindexWordsW(const std::u16string& filter, int32_t first, int32_t count,
                      std::vector<std::u16string>& list, int32_t& total);
  int GetFindexWords(const std::u16string& filter, int32_t first, int32_t count,
                     std::vector<std::u16string>& list, int32_t& total);

  bool IsOpen() const { return isOpen != 0; }
  const CIndexHeader& Header() const { return header; }
  // The path of the ".sdx" that was opened last.
  const std::string& BlockFilePath() const { return sdxPath; }
  int32_t GetRowSize() const { return row_size_; }

 private:
  // Opens the findex; with probe, a missing one gives false instead of
  // error 5. With header_only it stops once the header is read (the
  // caller closes it).
  bool Open(const std::string& name, bool probe, bool header_only = false);
  void Close() noexcept;
  void CheckOpen(const char* method) const;
  // Whether the parked files are still the findex's current files; on true
  // the reader count is held again. folder_same: the folder has not changed
  // since it was last looked at (cleared when a change came while the
  // count was awaited); probe as for Open.
  bool StillCurrent(bool& folder_same, bool probe);
  // Under a count just taken: whether the statement's change checks
  // dropped answers on reading what changed meanwhile
  // (change_watch::Renew). A probe (a companion, read under its findex's
  // count, which the findex's open renewed) does not read again.
  static bool Renewed(bool probe);
  // Takes the reader count of lock_ (named, sdxPath and folder_ set). A
  // publish holds every count while it renames: a reader that meets one
  // (its journal or second names stand) waits for it, up to a bound, and
  // fails with the lock's time-out only when the counts stay taken
  // without a publish under way.
  void TakeCount();
  // Reads block n (2 <= n < block count, or the root) into block_.
  void LoadBlock(int32_t n, const char* method);
  // Block n of the word tree (a node, or with leaf a leaf), read once per
  // open files and kept while there is room; positioned at its first pair.
  CBlock& NodeBlock(int32_t n, const char* method, bool leaf = false);
  // Descends from the root to the leaf of key; false at an empty block.
  bool Descend(const CValue& key, int32_t& leaf, const char* method);
  // Reads the pairs of leaf block `leaf` in key order, each into the row
  // that slot() names, and hands it to visit until visit returns true;
  // next gets the leaf's link. A damaged pair raises error kErrIndex.
  template <class Slot, class Visit>
  void ScanLeaf(int32_t leaf, int32_t& next, Slot&& slot, Visit&& visit);
  // Keeps the pairs of kept block n decoded, when all of them read well and
  // stand in key order; leaves block at its first pair. Done at a block's
  // second read.
  void Decode(int32_t n, CBlock& block, bool leaf);
  // The first pair of leaf `leaf` whose key is not below key (with above:
  // above key), or null when the leaf has none; next gets the leaf's link.
  // The pair stays valid until the next read of a leaf.
  const CGiLeafRow* FirstInLeaf(int32_t leaf, const CValue& key, bool above, int32_t& next);
  int Lookup(const CSortEntry& from, const CSortEntry& to, int32_t& start, int32_t& stop,
             int16_t single);
  int32_t RunEnd(int32_t start, const char* method);
  // Checks a byte range of whole runs of the data file and reads its rows
  // straight into items behind the rows held (in place of a closing id-0
  // row), then appends a closing id-0 row. A failure leaves items as it was.
  void AppendRange(CItems& items, int32_t start, int32_t stop, const char* method);
  void ListWords(const std::u16string& filter, int32_t first, int32_t count,
                 std::vector<std::u16string>& list, int32_t& total, bool narrow);
  [[noreturn]] void Damaged(const char* method, const std::string& what) const;
  // Reads a key file (an int32 count, then the keys) of a kind ("deleted-key")
  // into the empty list; false when it does not exist. Damage is error 53.
  bool ReadKeyFile(const std::string& path, const char* method, const std::string& kind,
                   CGiKeyList& list) const;

  std::unique_ptr<CBFile> blockFile;
  int32_t isOpen = 0;
  std::string sdxPath;
  std::string fstPath;
  std::string delPath;
  std::string rep_path_;
  const CGlobalDefs& settings;
  std::string name;
  CIndexHeader header;

  File data_file_;
  int64_t data_size_ = 0;
  int32_t row_size_ = 0;
  int32_t block_count_ = 0;
  CLockManager lock_;
  std::unique_ptr<CBlock> block_;
  // The block that block_ holds; 0 for none.
  int32_t loaded_block_ = 0;
  // Node and leaf blocks read from the open files, by block number, and
  // how many of them are leaves.
  std::unordered_map<int32_t, std::unique_ptr<CBlock>> nodes_;
  size_t kept_leaves_ = 0;
  // The kept blocks decoded: a node's first child, then each key with the
  // child (node) or data position (leaf) that follows it.
  struct DecodedBlock {
    bool empty = true;
    int32_t first = 0;
    int32_t link = 0;
    std::vector<CGiLeafRow> rows;
    // The first bytes of each row's key (KeyPrefix), in one array: they
    // order the keys where they differ.
    std::vector<uint64_t> prefixes;
  };
  // The first row of decoded whose key is not below key (with above: above
  // key), or its row count. The prefixes decide where they differ; equal
  // ones compare the keys.
  size_t FirstDecodedAtOrAbove(const DecodedBlock& decoded, const CValue& key, bool above) const;
  std::unordered_map<int32_t, DecodedBlock> decoded_;
  // Kept blocks read once so far, not decoded yet.
  std::unordered_set<int32_t> undecoded_;
  // Where the word that the last single lookup found begins, and where the
  // record after it begins (0 when the lookup did not see it).
  int32_t found_start_ = -1;
  int64_t found_next_ = 0;
  // The starts of the runs noted in order (NoteRunInOrder).
  std::unordered_set<int32_t> ordered_runs_;
  // The rows noted per run start (NoteChainRows).
  std::unordered_map<int32_t, int32_t> chain_rows_;
  // Short runs read more than once, by start: their rows, count row
  // first, as the data file holds them; and their bytes in all. The starts
  // of short runs read once so far.
  std::unordered_map<int32_t, std::vector<int32_t>> kept_runs_;
  size_t kept_run_bytes_ = 0;
  std::unordered_set<int32_t> runs_read_once_;
  // Keeps the run of count rows now held in items from row at, when it is
  // short, was read before and fits the budget.
  void KeepRun(int32_t start, const CItems& items, int32_t at, int32_t count);
  // The position of the record after row, a pair of leaf `leaf` whose link
  // is link, as far as the decoded leaves tell; 0 when they do not.
  int64_t NextRecord(int32_t leaf, const CGiLeafRow* row, int32_t link) const;
  // The first bytes of the last run whose end RunEnd read (from
  // head_start_), so that reading that run costs no second read when it
  // fits.
  std::vector<char> head_;
  int32_t head_start_ = 0;
  // The pair of a leaf that a scan read last: the next scan reads into it,
  // with the room its key holds.
  CGiLeafRow lookup_row_;

  // What Park keeps and StillCurrent checks.
  using FileIdentity = CFileIdentity;
  std::string folder_;
  FileIdentity sdx_identity_;
  FileIdentity fst_identity_;
  // The files may be kept by Park: both were found by their exact names
  // and neither changed shortly before it was opened.
  bool keepable_ = false;
  bool parked_ = false;
  // The epoch of the change checks (change_watch::Epoch) under which the
  // files and the folder were last found as kept; 0 for none.
  uint64_t checked_epoch_ = 0;
  // The folder as it was when the names of the files were looked up, and
  // whether it had not changed for some seconds by then: while it stays so,
  // a lookup of a name in it finds what it found before.
  FileIdentity folder_identity_;
  bool folder_quiet_ = false;
  // The last open found no findex of that name (the probe's false).
  bool missing_ = false;
  // The deleted-key file was found missing after the folder was last looked
  // at, and the folder was quiet then.
  bool del_missing_ = false;
  // The same for the replaced-key file.
  bool rep_missing_ = false;

  friend class CGiFIndexCache;
};

// CGiFIndexCache holds the parked findex readers of one search session by
// findex name, so that a findex read by one search is not opened again by
// the next while its files stay the same (CGiFIndex::Park). Lease opens
// one: the lease's Done parks it, a lease ended without Done (a failure)
// closes it. While a Statement is open, Done keeps the reader open under
// its reader count instead, and a later lease of the same findex in that
// statement takes it as it is (nothing can replace its files while the
// count is held); the statement's end parks them all. Owns its readers and
// so their open files and the reader counts of the readers a statement
// holds (parked readers hold none); borrows the settings, which must
// outlive it. One thread at a time.
class CGiFIndexCache {
 public:
  class Lease {
   public:
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    CGiFIndex& operator*() const { return *findex_; }
    CGiFIndex* operator->() const { return findex_; }
    explicit operator bool() const { return findex_ != nullptr; }
    void Done();

   private:
    friend class CGiFIndexCache;
    Lease(CGiFIndexCache* cache, CGiFIndex* findex) : cache_(cache), findex_(findex) {}
    CGiFIndexCache* cache_;
    CGiFIndex* findex_;
  };

  // The evaluation of one statement: the readers its leases end with Done
  // stay open until it ends, then they are parked. Not nested.
  class Statement {
   public:
    explicit Statement(CGiFIndexCache& cache) : cache_(cache) { cache_.in_statement_ = true; }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { cache_.EndStatement(); }

   private:
    CGiFIndexCache& cache_;
  };

  explicit CGiFIndexCache(CGlobalDefs& settings) : settings_(settings) {}
  CGiFIndexCache(const CGiFIndexCache&) = delete;
  CGiFIndexCache& operator=(const CGiFIndexCache&) = delete;

  // CGiFIndex::OpenIndex through the parked reader of name.
  Lease Open(const std::string& name);
  // CGiFIndex::OpenIfPresent: an empty lease when the findex does not exist.
  // sibling, when given, is a reader of this cache opened just before in the
  // same search: the state of the folder that it saw then stands for the
  // folder's state now, and the folder is not looked at again to confirm a
  // findex already found missing.
  Lease OpenIfPresent(const std::string& name, const CGiFIndex* sibling = nullptr);
  // Closes every reader and forgets the missing findexes.
  void Clear() {
    held_.clear();
    readers_.clear();
    missing_.clear();
  }

 private:
  CGiFIndex& Reader(const std::string& name);
  // The reader of name that the open statement holds, else nullptr.
  CGiFIndex* Held(const std::string& name);
  // Drops the reader of name (closing its files), also from the held ones.
  void Forget(const std::string& name);
  void EndStatement() noexcept;

  // A findex found missing, in a folder that was quiet then.
  struct Missing {
    std::string folder;
    CGiFIndex::FileIdentity identity;
  };

  CGlobalDefs& settings_;
  std::unordered_map<std::string, std::unique_ptr<CGiFIndex>> readers_;
  std::unordered_map<std::string, Missing> missing_;
  bool in_statement_ = false;
  // The readers that the open statement holds open.
  std::vector<CGiFIndex*> held_;
};
