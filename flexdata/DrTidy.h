// The "DrTidy" unit: what killed processes leave behind in a flex-data
// index, removed by the next operation on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flexdata/DrChunker.h"

class CGlobalDefs;

// CDrTidy removes, for one index (its table and chunk file):
//  1. the temporary files of the group that processes now dead left
//     (core/STDFUN.h RemoveAbandonedTempFiles: built parts, chunk-file
//     temporaries, sort work files);
//  2. the rows of chunks in use that no part header names and no living
//     process holds (doc/chunk_format.md, holds), then those chunks
//     themselves;
//  3. the rows above the last key (SortMax) of a part whose range a dead
//     process held and no living one holds: an update commits the rows
//     that continue a published part under such a hold, before the part's
//     new header names them;
//  4. the holds of dead processes (one on a range that two headers of a
//     cut-off publish name with different last keys stays until the
//     publish is undone or finished).
// Headers are read from every part of the index ("<IndexName>",
// "<IndexName>_R_<c>", companions, and the old files of a publish cut off,
// "<file>.old"), whose header names the index's table. Holds are read
// before headers: a close first publishes its header, then drops its hold,
// so a range is always seen by one of the two.
//
// It also refuses a chunk file that does not record a chunk that a part
// names (a missing or zeroed chunk file beside existing parts): handing
// out such a chunk again would give its keys to two texts. The error names
// the chunk file and the part.
//
// Runs under the chunk file's lock (a CDrChunker the caller holds). Rows
// are deleted on the settings' connection, opened only when there is
// something to delete. Raises CDrChunkerException for a chunk file that
// disagrees with the parts, and whatever the database raises (then no
// chunk is returned). One thread; borrows the settings.
class CDrTidy {
 public:
  CDrTidy(CGlobalDefs* settings, std::string index_name);

  // Requires: chunker is the index's own (the same index name).
  void Run(CDrChunker& chunker);

  // The first chunk, the chunk count and the last key of each part of the
  // index.
  struct CNamed {
    std::string part;
    CChunkRange range;
    int32_t sort_max = 0;
  };
  std::vector<CNamed> NamedRanges() const;

 private:
  CGlobalDefs* settings_;
  std::string index_name_;
};
