/*
 * Resolves a search term's name into the findexes it stands for, and keeps those resolutions
 * across statements. CGiRepository::OpenRepository turns the name into narrow text, and Resolve
 * tries it first as a repository (one findex per listed collector), then as a collector, then as a
 * findex name itself. AddFindex checks for the ".sdx" file in the Indexes folder and reads that
 * findex's header through CGiFIndex. CGiTermRepositories keeps one entry per name in open_. Open
 * hands back an entry already checked this statement, rechecks an older one by epoch or by the
 * identities of the files and folders it depends on, and otherwise resolves the name again. Clear
 * and WordRules follow the same scheme.
 */
#include "search/GiRepository.h"

#include <algorithm>
#include <tuple>

#include "core/GlobalDefs.h"
#include "core/text/GlobalRules.h"
#include "core/Guard.h"
#include "core/STDFUN.h"
#include "core/Trace.h"
#include "errors/ErrorNumbers.h"
#include "platform/ChangeWatch.h"
#include "platform/CodePage.h"
#include "search/GiFIndex.h"
#include "search/SearchInternal.h"
#include "search/VadudCollector.h"
#include "search/VadudRepository.h"

namespace {

// The findex's data file; AddFindex requires it to exist in the Indexes folder before it reads the
// header.
std::string FindexFileName(const std::string& name) { return name + ".sdx"; }

}  // namespace

CGiRepository::CGiRepository(const CGlobalDefs& settings_in) : settings(settings_in) {}

CGiRepository::~CGiRepository() { CloseRepository(); }

int CGiRepository::OpenRepository(std::u16string_view name) {
  try {
    // Resolve only appends to findexes_, so the list is emptied first; otherwise two names'
    // findexes would mix.
    CloseRepository();
    std::string text = WideToAnsi(name);
    try {
      Resolve(text);
    } catch (...) {
      // Resolve can fail after adding some findexes, for example at a repository's second
      // collector, so those are dropped and the object stays closed.
      CloseRepository();
      throw;
    }
    name_ = std::move(text);
    isOpen = 1;
    // front() is valid here: Resolve either adds at least one findex or throws. A repository
    // without collectors throws, and AddFindex either pushes or throws. The type and stemming flag
    // come from the first findex alone.
    findexType = findexes_.front().header.IndexType;
    SupportStemming = findexes_.front().header.SupportStemming;
    return 0;
  } catch (const CException& caught) {
    throw CGiRepositoryException::Wrap("OpenRepository", &caught);
  } catch (...) {
    WriteTrace(1, std::string(kCatchAllLibraries) + "GiRepositoryUnknownException",
               "*** UNKNOWN EXCEPTION *** (Method:%s)", "OpenRepository");
    throw CGiRepositoryUnknownException("OpenRepository");
  }
}

// The order decides clashes: a name that is both a repository and a collector resolves as the
// repository. Example: collector "X" with CollectorId 7 yields findex "X_R_7"; a repository yields
// its own name plus "_R_" and each collector's id.
void CGiRepository::Resolve(const std::string& name) {
  CSTDFUN::CheckPlainName(name, "findex", "OpenRepository");
  CVadudRepository repository(settings);
  if (repository.Exists(name) != 0) {
    repository.ReadRepository(name);
    if (repository.CollectorNames.empty()) {
      throw CGiRepositoryException("Repository %S has no collectors", "OpenRepository", nullptr,
                                   name);
    }
    for (const std::string& collector_name : repository.CollectorNames) {
      CVadudCollector collector(settings);
      collector.ReadCollector(collector_name);
      AddFindex(name + "_R_" + std::to_string(collector.CollectorId));
    }
    return;
  }
  CVadudCollector collector(settings);
  if (collector.Exists(name) != 0) {
    collector.ReadCollector(name);
    AddFindex(name + "_R_" + std::to_string(collector.CollectorId));
    return;
  }
  AddFindex(name);
}

void CGiRepository::AddFindex(const std::string& name) {
  CStr folder;
  CSTDFUN::GetPath(settings, folder, patFullPathIndexes);
  std::error_code error;
  // The error_code overload does not throw, so an absent file and a failing status check both end
  // in kErrFindexNotExist, naming the findex and the folder.
  if (!std::filesystem::is_regular_file(FindDataFile(folder.Text(), FindexFileName(name)), error)) {
    throw CGiRepositoryException(kErrFindexNotExist, "OpenIndex", nullptr, name,
                                 std::string(folder.Text()));
  }
  // The header is read as every search reads a findex: under its reader
  // count, so that a findex dropped meanwhile is found missing, not half
  // opened, and one cut off by a killed publisher is put right first.
  CGiFIndex reader(settings);
  reader.ReadHeader(name.c_str());
  CGiRepositoryFindex findex;
  findex.name = name;
  findex.path = reader.BlockFilePath();
  findex.header = reader.Header();
  findexes_.push_back(std::move(findex));
}

int CGiRepository::CloseRepository() {
  findexes_.clear();
  name_.clear();
  isOpen = 0;
  return 0;
}

const CGiRepositoryFindex& CGiRepository::GetFindex(int32_t index) const {
  // Any index is out of range when closed, because GetCount() is then 0.
  if (index < 0 || index >= GetCount()) throw CGiRepositoryException::Wrap("GetFindex", nullptr);
  return findexes_[static_cast<size_t>(index)];
}

int CGiRepository::GetSeparators(std::u16string& out) const {
  out = Separators();
  return 0;
}

std::u16string_view CGiRepository::Separators() const {
  if (findexes_.empty()) throw CGiRepositoryException::Wrap("GetSeparators", nullptr);
  const std::u16string& separators = findexes_.front().header.Separators;
  // The view points into the first findex's header and stays valid only until the repository is
  // closed or opened again.
  return separators.empty() ? std::u16string_view(u" \t\n") : std::u16string_view(separators);
}

int CGiRepository::GetFindexType(int32_t& out) const {
  if (findexes_.empty()) throw CGiRepositoryException::Wrap("GetFindexType", nullptr);
  out = findexType;
  return 0;
}

std::pair<std::string, std::string> CGiTermRepositories::Location() const {
  CStr data;
  CSTDFUN::GetDataPath(settings_, data, patFullDataPath);
  // Null texts become empty strings, so an unset group compares as "".
  return {data.Text() ? data.Text() : "", settings_.Group.Text() ? settings_.Group.Text() : ""};
}

CGiTermRepositories::Entry CGiTermRepositories::Resolve(std::u16string_view name) {
  Entry entry;
  // Taken before any identity is read; keepable compares modification times against started -
  // kQuietNs.
  const int64_t started = NowNs();
  const auto seen_elsewhere = not_findexes_.find(name);
  if (seen_elsewhere != not_findexes_.end()) {
    not_findexes_.erase(seen_elsewhere);
  } else {
    // The folders are looked at before the name is resolved: a change
    // after this shows in their identities.
    try {
      std::tie(entry.data_folder, entry.group) = Location();
      for (int kind : {patFullDataPath, patFullPathDataGroup, patFullPathRepositories,
                       patFullPathIndexes}) {
        CStr folder;
        CSTDFUN::GetDataPath(settings_, folder, kind);
        entry.witnesses.push_back({folder.Text() ? folder.Text() : "", std::nullopt});
      }
    } catch (const CException&) {
      // Without its folders a name is resolved, and fails, as it always was.
      entry.witnesses.clear();
    }
    for (Witness& witness : entry.witnesses) {
      CFileIdentity identity;
      // A path with no identity keeps nullopt, and StillCurrent then requires it to still be
      // absent.
      if (IdentityOf(witness.path, identity)) witness.identity = identity;
    }
  }
  entry.repository = std::make_unique<CGiRepository>(settings_);
  // A throw here leaves open_ untouched, because Open inserts only after Resolve returns.
  entry.repository->OpenRepository(name);
  const CGiRepositoryFindex& first = entry.repository->GetFindex(0);
  // Repositories and collectors read more files than these; they are
  // resolved afresh by every statement.
  if (entry.repository->GetCount() != 1 || AnsiToWide(first.name) != name) {
    not_findexes_.emplace(name);
    return entry;
  }
  CFileIdentity block_file;
  // Without folder witnesses, or when the block file has no identity, keepable stays false and
  // Clear drops the entry.
  if (entry.witnesses.empty() || !IdentityOf(first.path, block_file)) return entry;
  entry.witnesses.push_back({first.path, block_file});
  // A witness that exists must predate started - kQuietNs strictly; absent witnesses pass.
  entry.keepable = std::all_of(entry.witnesses.begin(), entry.witnesses.end(),
                               [started](const Witness& witness) {
                                 return !witness.identity ||
                                        witness.identity->modified_ns < started - kQuietNs;
                               });
  return entry;
}

bool CGiTermRepositories::SameLocation(const Entry& entry) const {
  try {
    return entry.data_folder == CSTDFUN::DataFolderText(settings_, patFullDataPath) &&
           entry.group == std::string_view(settings_.Group.Text() ? settings_.Group.Text() : "");
  } catch (const CException&) {
    // A settings failure counts as a moved location, so the entry is resolved again.
    return false;
  }
}

bool CGiTermRepositories::StillCurrent(const Entry& entry) const {
  if (!SameLocation(entry)) return false;
  for (const Witness& witness : entry.witnesses) {
    CFileIdentity identity;
    const bool exists = IdentityOf(witness.path, identity);
    // A witness that appeared, vanished or changed identity makes the entry stale.
    if (exists != witness.identity.has_value() || (exists && !(identity == *witness.identity))) {
      return false;
    }
  }
  return true;
}

const CGiRepository& CGiTermRepositories::Open(std::u16string_view name) {
  // The epoch before any check: what the checks find is kept under it only
  // when it still stands after them.
  const uint64_t epoch = change_watch::Epoch();
  // Returns 0 if the epoch moved during the checks, so that result cannot later be trusted by
  // epoch alone.
  const auto kept_epoch = [epoch] { return change_watch::Epoch() == epoch ? epoch : 0; };
  auto found = open_.find(name);
  // An entry already current in this statement is returned without checks.
  if (found != open_.end() && !found->second.current) {
    Entry& entry = found->second;
    if (epoch != 0 && entry.epoch == epoch && SameLocation(entry)) {
      entry.current = true;
    } else if (StillCurrent(entry)) {
      entry.current = true;
      entry.epoch = kept_epoch();
    } else {
      // The stale entry is erased and found reset, so the name is resolved again below.
      open_.erase(found);
      found = open_.end();
    }
  }
  if (found == open_.end()) {
    Entry entry = Resolve(name);
    if (entry.keepable) entry.epoch = kept_epoch();
    // found is end here, so the name is absent and emplace inserts. The map reference stays valid
    // until Clear or a later Open erases the entry.
    found = open_.emplace(std::u16string(name), std::move(entry)).first;
  }
  return *found->second.repository;
}

std::shared_ptr<CGlobalRules> CGiTermRepositories::WordRules() {
  const uint64_t epoch = change_watch::Epoch();
  std::string folder;
  try {
    const std::string& current = CSTDFUN::DataFolderText(settings_, patFullPathConfig);
    // The same folder under the same epoch: nothing to look at again.
    if (rules_ && epoch != 0 && rules_epoch_ == epoch && current == rules_folder_) return rules_;
    folder = current;
  } catch (const CException&) {
    // Reading the rules raises the failure as their own.
    rules_.reset();
    return std::make_shared<CGlobalRules>(settings_);
  }
  std::string config = folder;
  // An empty folder text leaves bare file names.
  if (!config.empty() && config.back() != '/') config.push_back('/');
  std::vector<Witness> files{{config + "stops.txt", std::nullopt},
                             {config + "lang.txt", std::nullopt}};
  for (Witness& file : files) {
    CFileIdentity identity;
    if (IdentityOf(file.path, identity)) file.identity = identity;
  }
  // The defaulted == compares paths and identities, so a changed folder or file forces a reread;
  // otherwise only the epoch is renewed.
  if (rules_ && files == rule_files_) {
    rules_epoch_ = change_watch::Epoch() == epoch ? epoch : 0;
    return rules_;
  }
  // Dropped before reading, so a throw from the constructor leaves no rules kept.
  rules_.reset();
  const int64_t started = NowNs();
  auto rules = std::make_shared<CGlobalRules>(settings_);
  // Rules read from a file changed within kQuietNs before started are returned but not kept, so
  // the next call reads them again.
  if (std::all_of(files.begin(), files.end(), [started](const Witness& file) {
        return !file.identity || file.identity->modified_ns < started - kQuietNs;
      })) {
    rules_ = rules;
    rules_folder_ = folder;
    rule_files_ = std::move(files);
    rules_epoch_ = change_watch::Epoch() == epoch ? epoch : 0;
  }
  return rules;
}

void CGiTermRepositories::Clear() {
  // Unkeepable entries go; kept ones are marked not current, so their next Open checks them again.
  std::erase_if(open_, [](const auto& named) { return !named.second.keepable; });
  for (auto& [name, entry] : open_) entry.current = false;
}
