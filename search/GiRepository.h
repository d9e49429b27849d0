// The "GiRepository" unit: resolves the name of a search term into the
// findexes to read: a repository ("<name>.rep") lists collectors, a
// collector ("<name>.col") names the findex "<name>_R_<CollectorId>", and
// any other name is a findex of the group.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/HighStructures.h"
#include "errors/Exception.h"
#include "search/SearchInternal.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(GiRepository);

class CGlobalDefs;
class CGlobalRules;

// One findex that a term resolves to: its name, the path of its block file
// and its header, read when the repository was opened through the findex
// reader, under the findex's reader count. The evaluation opens the files
// again, under that count, to look words up.
struct CGiRepositoryFindex {
  std::string name;
  std::string path;
  CIndexHeader header;
};

// CGiRepository resolves one term name (OpenRepository) into its findexes,
// in resolution order, and answers the separators and key type of the
// first. It reads the repository, collector and definition files through
// CVadudRepository and CVadudCollector and the findex headers through the
// findex reader (CGiFIndex, which a search reads every findex file by); it
// owns what it read and borrows the settings, which must outlive it. One
// thread at a time.
//
// Names from the statement and from the files must be plain names
// (CSTDFUN::IsPlainName) before they become file names. Every CException
// that leaves OpenRepository is wrapped as the general error of module
// "GiRepository", method "OpenRepository": a name that is no repository,
// collector or findex fails with catalogue error 5 (kErrFindexNotExist)
// inside it; anything else becomes CGiRepositoryUnknownException.
// GetFindex, GetSeparators and GetFindexType throw the general error when
// there is no such findex.
class CGiRepository {
 public:
  explicit CGiRepository(const CGlobalDefs& settings);
  ~CGiRepository();
  CGiRepository(const CGiRepository&) = delete;
  CGiRepository& operator=(const CGiRepository&) = delete;

  int OpenRepository(std::u16string_view name);
  int CloseRepository();
  // Requires: an open repository; index from 0 to GetCount() - 1.
  const CGiRepositoryFindex& GetFindex(int32_t index) const;
  // The separators of the first findex; " \t\n" when it has none.
  int GetSeparators(std::u16string& out) const;
  std::u16string_view Separators() const;
  int GetFindexType(int32_t& out) const;
  int32_t GetCount() const { return static_cast<int32_t>(findexes_.size()); }
  // The name it was opened under, as the term gave it; empty when closed.
  const std::string& Name() const { return name_; }
  bool IsOpen() const { return isOpen != 0; }

  int32_t findexType = 0;
  int32_t SupportStemming = 0;

 private:
  void Resolve(const std::string& name);
  void AddFindex(const std::string& name);

  std::vector<CGiRepositoryFindex> findexes_;
  std::string name_;
  const CGlobalDefs& settings;
  int32_t isOpen = 0;
};

// CGiTermRepositories holds the resolved repositories of term names, so
// that the parser and the evaluation of a statement resolve each name once:
// Open resolves a name on its first use and hands the same repository back
// after; Clear ends a statement's names.
//
// A name that resolved to a findex of the group (there was no repository or
// collector of that name) is kept beyond Clear, and a later statement uses
// it again while nothing it was found by has changed: the data folder and
// group that the settings name, and the identities (CFileIdentity) of the
// data folder, the group folder, the Repositories folder or its absence,
// the Indexes folder and the findex's block file. The folders' identities
// are taken before the name is resolved: a repository, collector or findex
// added, removed or renamed since changes a folder's time, and the builder
// publishes a findex by renaming. A name is kept only when none of these
// had changed for some seconds before it was resolved (kQuietNs), so that a
// change within one tick of the file-system clock cannot pass unseen.
//
// It also keeps the session's word rules (CGlobalRules: stops.txt and
// lang.txt of the group's Config folder): WordRules hands the same rules
// back while the settings name the same Config folder and both files keep
// their identities or their absence (taken before they were read), and
// reads them again otherwise; rules read from a file changed in the
// seconds before (kQuietNs) are read again by the next call.
//
// The command list owns it. Borrows the settings, which must outlive it.
// One thread at a time; Open throws what CGiRepository::OpenRepository
// throws and keeps nothing of a failed name; WordRules throws what reading
// the rules throws and then keeps no rules.
class CGiTermRepositories {
 public:
  explicit CGiTermRepositories(const CGlobalDefs& settings) : settings_(settings) {}
  CGiTermRepositories(const CGiTermRepositories&) = delete;
  CGiTermRepositories& operator=(const CGiTermRepositories&) = delete;

  const CGiRepository& Open(std::u16string_view name);
  // Ends the statement: names that cannot be kept are dropped, kept ones
  // are checked again at their next Open.
  void Clear();
  std::shared_ptr<CGlobalRules> WordRules();

 private:
  // A file or folder that a resolution depended on, and its identity then;
  // nullopt for one that did not exist.
  struct Witness {
    std::string path;
    std::optional<CFileIdentity> identity;
    bool operator==(const Witness&) const = default;
  };
  struct Entry {
    std::unique_ptr<CGiRepository> repository;
    // Resolved or checked within the current statement.
    bool current = true;
    bool keepable = false;
    // The epoch of the change checks under which it was last found current
    // (change_watch::Epoch); 0 for none. While that epoch lasts, checking
    // again would find it current again.
    uint64_t epoch = 0;
    std::string data_folder;
    std::string group;
    std::vector<Witness> witnesses;
  };

  // The data folder and group the settings name now.
  std::pair<std::string, std::string> Location() const;
  // Resolves name afresh, noting what the resolution depends on unless it
  // led to a repository or collector last time.
  Entry Resolve(std::u16string_view name);
  // Whether the settings name the data folder and group entry was resolved in.
  bool SameLocation(const Entry& entry) const;
  bool StillCurrent(const Entry& entry) const;

  const CGlobalDefs& settings_;
  std::map<std::u16string, Entry, std::less<>> open_;
  // Names that led to a repository or collector when last resolved: they
  // are resolved afresh by every statement, and their folders not noted.
  std::set<std::u16string, std::less<>> not_findexes_;
  // The kept word rules, their folder and the rule files they were read
  // from, and the epoch of the change checks under which those were last
  // found unchanged.
  std::shared_ptr<CGlobalRules> rules_;
  std::string rules_folder_;
  std::vector<Witness> rule_files_;
  uint64_t rules_epoch_ = 0;
};
