/*
 * Cleans up, for one flex-data index, what killed processes left behind. Run first removes
 * abandoned temporary files and takes the chunker's holds. It then reads every part header through
 * NamedRanges and raises if a named range reaches past the chunker's next chunk or overlaps a free
 * range. Chunks below the next chunk that are neither free, named nor held by a living process are
 * collected as left-over runs. Their rows are deleted, and so are the rows above the last key of
 * ranges held only by dead processes; only after that are the chunks returned and the dead holds'
 * files removed.
 */
#include "flexdata/DrTidy.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>

#include "core/storage/BFile.h"
#include "core/storage/FindexWriter.h"
#include "core/GlobalDefs.h"
#include "core/storage/HighStructures.h"
#include "core/STDFUN.h"
#include "core/Trace.h"
#include "core/data/VadudDatabase.h"
#include "flexdata/DrFIndex.h"
#include "platform/CodePage.h"

namespace {

constexpr char kTrace[] = "DRLIB.CDrTidy.Run";

std::string Text(const char* text) { return text ? text : ""; }

// Whether a file name is a part of index (any case): "<index>" followed by
// ".sdx", "_R_..." or "_ADD_...", or such a name with ".old" behind.
bool IsPartFile(const std::string& upper_name, const std::string& upper_index) {
  // Both names must already be upper-cased. With index "IDX", "IDX.SDX" and "IDX_R_3.SDX.OLD"
  // pass, while "IDX2.SDX" fails because its rest "2.SDX" starts with none of the marks.
  if (!upper_name.starts_with(upper_index)) return false;
  const std::string rest = upper_name.substr(upper_index.size());
  if (!(rest.ends_with(".SDX") || rest.ends_with(".SDX.OLD"))) return false;
  return rest.starts_with(".") || rest.starts_with("_R_") || rest.starts_with(kCompanionMark);
}

// Ranges are half-open, [start, start + size), and are widened to 64 bits so the end cannot
// overflow. {start 4, size 2} and {start 6, size 1} give 6 < 6, which is false, so they do not
// overlap.
bool Overlap(const CChunkRange& a, const CChunkRange& b) {
  return int64_t{a.start} < int64_t{b.start} + b.size &&
         int64_t{b.start} < int64_t{a.start} + a.size;
}

}  // namespace

CDrTidy::CDrTidy(CGlobalDefs* settings, std::string index_name)
    : settings_(settings), index_name_(std::move(index_name)) {}

std::vector<CDrTidy::CNamed> CDrTidy::NamedRanges() const {
  CStr folder_text;
  CSTDFUN::GetPath(*settings_, folder_text, patFullPathIndexes);
  const std::string folder = Text(folder_text.Text());
  const std::string upper_index = AnsiUpper(index_name_);
  std::vector<CNamed> named;
  std::error_code failure;
  // A folder that cannot be opened or listed ends the loop with the parts found so far, without
  // raising.
  for (std::filesystem::directory_iterator entry(folder, failure), end; !failure && entry != end;
       entry.increment(failure)) {
    const std::string name = entry->path().filename().string();
    if (!IsPartFile(AnsiUpper(name), upper_index)) continue;
    CBFile blocks;
    CIndexHeader header;
    try {
      blocks.OpenFile(folder + name, 3, kFindexBlockUnits);
      header.ReadInfo(blocks);
      blocks.CloseFile();
    } catch (const CException& caught) {
      // A part that cannot be read is no evidence that its chunks are
      // free: nothing of the index is returned while it stands.
      throw CDrChunkerException("Cannot read the header of part %S of index %S", "Tidy", &caught,
                                name, index_name_);
    }
    // Skips files whose header names another table (the test ignores case) and headers that name
    // no chunk (a count below 1).
    if (AnsiUpper(header.TableName) != upper_index || header.Extra2 < 1) continue;
    // Extra1 is the first chunk, Extra2 the chunk count and SortMax the last key.
    named.push_back({name, {header.Extra2, header.Extra1}, header.SortMax});
  }
  return named;
}

void CDrTidy::Run(CDrChunker& chunker) {
  CSTDFUN::RemoveAbandonedTempFiles(*settings_);
  // Holds before headers (see the class comment).
  const std::vector<CChunkHold> holds = chunker.Holds();
  const std::vector<CNamed> named = NamedRanges();

  // Taken by reference; it is read only before DeleteChunk changes the chunker at the end of Run.
  const std::vector<CChunkRange>& free_ranges = chunker.FreeRanges();
  for (const CNamed& part : named) {
    // A range ending past the next chunk names chunks never handed out. For example, start 8 and
    // size 3 with a next chunk of 10 reaches chunk 10.
    const bool beyond = int64_t{part.range.start} + part.range.size > chunker.NextChunk();
    const bool freed = std::any_of(free_ranges.begin(), free_ranges.end(),
                                   [&](const CChunkRange& range) { return Overlap(range, part.range); });
    if (beyond || freed) {
      throw CDrChunkerException(
          "The chunk file %S does not record chunk %i of part %S: it is missing or damaged. "
          "Its keys would be handed out twice; restore the chunk file or rebuild the index",
          "Tidy", nullptr, std::string(chunker.Path()), part.range.start, part.part);
    }
  }

  // Every chunk below the next index: free, named, held, or left over.
  const int32_t next = chunker.NextChunk();
  // Holds one flag per chunk below the next chunk. mark clips at next, because free and held
  // ranges are not checked against it.
  std::vector<char> used(static_cast<size_t>(next), 0);
  auto mark = [&](const CChunkRange& range) {
    for (int64_t chunk = range.start; chunk < int64_t{range.start} + range.size && chunk < next;
         ++chunk) {
      used[static_cast<size_t>(chunk)] = 1;
    }
  };
  for (const CChunkRange& range : free_ranges) mark(range);
  for (const CNamed& part : named) mark(part.range);
  for (const CChunkHold& hold : holds) {
    if (hold.alive) mark(hold.range);
  }
  std::vector<CChunkRange> left_over;
  // Joins unmarked chunks into runs. Flags [1,0,0,1,0] give {size 2, start 1} and {size 1, start
  // 4}.
  for (int32_t chunk = 0; chunk < next; ++chunk) {
    if (used[static_cast<size_t>(chunk)] != 0) continue;
    if (!left_over.empty() && left_over.back().start + left_over.back().size == chunk) {
      ++left_over.back().size;
    } else {
      left_over.push_back({1, chunk});
    }
  }
  // The rows above the last key of a part whose range only dead processes
  // hold (see the class comment, 3 and 4).
  std::vector<std::pair<int32_t, int32_t>> above;  // chunk, last key
  std::vector<const CChunkHold*> kept;
  // Only dead holds are considered, and only those whose range no living hold shares and at least
  // one header names. If the headers disagree on the last key (for example 500 and 620), the hold
  // is kept and its rows stay. If they agree (500 and 500), the rows above 500 are deleted.
  for (const CChunkHold& hold : holds) {
    if (hold.alive) continue;
    const bool held_alive = std::any_of(holds.begin(), holds.end(), [&](const CChunkHold& other) {
      return other.alive && other.range == hold.range;
    });
    std::vector<int32_t> last_keys;
    for (const CNamed& part : named) {
      if (part.range == hold.range) last_keys.push_back(part.sort_max);
    }
    if (held_alive || last_keys.empty()) continue;
    if (std::adjacent_find(last_keys.begin(), last_keys.end(), std::not_equal_to<>()) !=
        last_keys.end()) {
      kept.push_back(&hold);
      continue;
    }
    WriteTrace(settings_->TraceFlag2, kTrace, "Removing the rows of chunk %i above key %i",
               hold.range.start, last_keys.front());
    above.emplace_back(hold.range.start, last_keys.front());
  }
  std::vector<std::string> statements;
  for (const CChunkRange& range : left_over) {
    WriteTrace(settings_->TraceFlag2, kTrace, "Removing the rows of left-over chunks %i to %i",
               range.start, range.start + range.size - 1);
    // The bounds are half-open: start 5 with size 3 deletes chunk ids 5 to 7. CheckTableName
    // checks the index name before any statement runs.
    statements.push_back("DELETE FROM " + index_name_ + " WHERE repository_chunk_id >= " +
                         std::to_string(range.start) + " AND repository_chunk_id < " +
                         std::to_string(int64_t{range.start} + range.size));
  }
  // Connects only when there are rows to delete. The rows above last keys go first, then the
  // left-over runs.
  if (!above.empty() || !statements.empty()) {
    CDrFIndex::CheckTableName(index_name_, "Tidy");
    CVadudDatabase database(settings_);
    database.Connect();
    for (const auto& [chunk, last_key] : above) {
      CDrFIndex::DeleteRowsAbove(database, index_name_, chunk, last_key, "Tidy");
    }
    for (const std::string& sql : statements) {
      int16_t columns = 0;
      database.ExecuteSql(sql.c_str(), columns);
    }
    database.Disconnect();
  }
  // Chunks are returned only after every delete has run. A database exception skips this step and
  // the hold removal below.
  for (const CChunkRange& range : left_over) chunker.DeleteChunk(range.size, range.start);
  for (const CChunkHold& hold : holds) {
    std::error_code ignored;
    if (!hold.alive && std::find(kept.begin(), kept.end(), &hold) == kept.end()) {
      // A failed removal is ignored, and the hold file stays where it is.
      std::filesystem::remove(hold.path, ignored);
    }
  }
}
