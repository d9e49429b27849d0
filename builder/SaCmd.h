// The "SaCmd" unit: the command object of the index builder, which cuts a
// list of build statements into statements and words, recognises the form
// of each statement and keeps the parsed command (command type, flags and
// the findex, order or key definition) for its execution.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/storage/HighStructures.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(SaCmd);

class CGlobalDefs;

// The refusal of a findex or order name (what: "Findex" or "Order") that
// holds characters the Windows-1252 code page lacks, naming it: its file
// names could not tell it from another name.
std::u16string NameOutsideCodePageText(std::string_view what, const std::u16string& name);

// The refusal of text bound for a place that keeps Windows-1252 text
// (place: "a findex's stored definition" and the like) when it holds a
// character that the code page lacks: "<subject> holds the character 'П'
// (U+041F), which <place> cannot hold ...", naming the first such
// character; nullopt when the code page holds every character of text. A
// "?" in its place would make the SQL select other rows than it says.
std::optional<std::u16string> OutsideCodePageText(std::string_view subject,
                                                  std::u16string_view text,
                                                  std::string_view place);

// The connection saved with the findex (kind "findex") or order ("order")
// name whose stored header is header, checked as a saved connection read
// from the data folder (CheckConnectionString, core/connection/ConnectionRules.h): the
// string written from its checked pairs, never the stored text itself. An
// item that saves none, or whose saved connection is refused, throws
// CSaCmdException naming the item.
std::string CheckedSavedConnection(const CHeaderFields& header, std::string_view kind,
                                   const std::string& name);
// Puts settings on the connection saved with the item (CheckedSavedConnection
// and the display name saved with it) and requires that the item's
// definition was made on that connection: the identity recorded with the
// definition (core/data/ConnectionIdentity.h) is that connection's, in
// every program, servers included. A definition recorded on another
// connection, or with no identity, throws CSaCmdException naming both, and
// settings are not to be connected with then. What a session lent an item's
// connection may have run (tools/ItemLoan.h), and nothing more.
void UseSavedConnectionOf(CGlobalDefs& settings, const CHeaderFields& header,
                          std::string_view kind, const std::string& name);

// CSaCmd is created on the settings record of one call, runs every
// statement of that call's statement list and is destroyed after it. It
// owns its word arrays and both headers; the settings record is borrowed
// and must outlive the object. CONNECT, SET GROUP and SET CONNECTIONSTRING
// change the settings while the statement is parsed.
//
// Execution (ExecuteW) takes a statement lock (a writer lock named by the
// statement kind and the upper-cased findex or order name) around every
// FINDEX, ORDER, DELETE FROM FINDEX and DROP statement; the lock, the
// findex, order and database objects of a statement live on its stack and
// are given back and closed on every path. A DROP also takes the build lock
// of the same findex or order after its own, so it waits for a running
// build and that build cannot bring the dropped files back.
//
// Threads: one thread at a time (the thread that runs the call).
//
// Throws CSaCmdException: catalogue errors 13, 15, 16, 18, 46 and 63 and
// the message texts "Unknown command", "Expected keyword <KEY>", "Missing
// keyword: <DEFAULTS>" and "Command not recognised" for malformed
// statements; from execution 10, 37, 40, 41, 42 (lock time-out), 48 and the
// general error 1, and the builders' failures unchanged; a message text for a statement of more than kMaxWords words
// and for a findex, order or group name that would leave its folder, and
// for a definition, key or index SQL or data source name holding a
// character that Windows-1252 lacks (OutsideCodePageText), and for a user,
// password or connection string of CONNECT or SET CONNECTIONSTRING holding
// one (LoginTextRefusal, core/connection/ConnectionRules.h). A
// double quote that is never closed raises error 13. InsertCreate turns any
// failure into CSaCmdUnknownException. No password reaches a trace line.
class CSaCmd {
 public:
  static constexpr int kMaxWords = 200;

  explicit CSaCmd(CGlobalDefs& settings);
  CSaCmd(const CSaCmd&) = delete;
  CSaCmd& operator=(const CSaCmd&) = delete;
  ~CSaCmd();

  // Runs every statement of a list, cut as CutStatements cuts it
  // (core/connection/StatementList.h: ";" outside double quotes, and in a
  // search outside its literals, identifiers and condition; carriage
  // return and line feed anywhere), through ExecuteW; a doubled double
  // quote becomes two apostrophes. A piece of a password that a ";" cut
  // off (in_password) runs as no statement: the list stops there with
  // kPasswordPieceNotRun; so does the first statement of a line that a
  // search leaves open (refusal), which runs none of that line.
  int Execute(const char16_t* statements);
  // Parses the statement when one is given (nullptr: the command a front
  // end filled in), then executes the parsed command. A builder that fails
  // only because its source has no rows (error 47) ends the statement
  // without error.
  int ExecuteW(const char16_t* statement);
  // Parses one statement into the parsed command.
  int TranslateW(const char16_t* statement);
  // Cuts one statement into UpperWords, TypedWords and WordCount.
  int SplitStrW(const char16_t* statement);
  // Appends one column word ("name" or "name#weight") to the findex
  // header's columns.
  int InsertCreate(const char* column);

  // Front ends: fill the findex or order definition from arguments and
  // execute it. A null update-key or create-key column is absent.
  int CreateFindex(const char* name, const char* select, const char* columns, const char* key,
                   int16_t score, int16_t phrases, int32_t stemming, const char16_t* separators,
                   int32_t add_default_separators, int32_t save_connection,
                   const char* update_key = nullptr, const char* create_key = nullptr);
  int CreateOrder(const char* name, const char* select, const char* columns, const char* key,
                  int32_t save_connection, const char* update_key = nullptr,
                  const char* create_key = nullptr);

  // Runs the update of the findex (order false) or the order name, REBUILD
  // or not, as "UPDATE FINDEX name [REBUILD]" would, but on the connection
  // saved with the item: under the item's statement lock the stored header
  // is read once, and the definition and the connection it holds run
  // together, only if the definition was made on that connection
  // (UseSavedConnectionOf). The settings' own connection is replaced for
  // the run. No statement text is parsed.
  int UpdateOnSavedConnection(const std::string& name, bool order, bool rebuild);

  std::array<std::u16string, kMaxWords> UpperWords;
  std::array<std::u16string, kMaxWords> TypedWords;
  int32_t WordCount = 0;
  int32_t CommandType = 0;
  int16_t Create = 0;
  int16_t Rebuild = 0;
  int32_t WeightsGiven = 0;
  int32_t DeleteId = 0;
  std::string KeyTableName;
  std::string IndexStatement;
  // The database kind of a KEY statement is kept in FindexHeader->DBKind.
  std::unique_ptr<CIndexHeader> FindexHeader;
  std::unique_ptr<COrderInfo> OrderHeader;
  CGlobalDefs& Settings;

 private:
  // Set by UpdateOnSavedConnection for its run: the findex or order build
  // takes the connection saved with the stored header it reads.
  bool on_saved_connection_ = false;

  // Sends what the statement published to the replica (core/sharing/ReplicaLag.h),
  // keeping a failure to the notes alone.
  void ReplicateQuietly() noexcept;
  bool Ends(int position) const { return position >= WordCount; }
  bool Is(int position, std::u16string_view keyword) const;
  // The upper-cased word at position; error 13 past the statement's end.
  const std::u16string& Required(int position) const;
  // Text of the statement as the 8-bit text of the definition, the SQL or
  // the setting it goes into; a character that Windows-1252 lacks is
  // refused (OutsideCodePageText, naming where the text goes), never
  // turned into "?".
  std::string CheckedAnsi(std::u16string_view text) const;
  // CheckedAnsi of the upper-cased word at position.
  std::string RequiredAnsi(int position) const;
  // The source table of word position, upper case outside its quoted texts:
  // the literals and quoted names of a derived table keep their case.
  // CheckedAnsi.
  std::string RequiredSource(int position) const;
  // RequiredAnsi of a findex or order name; raises when the conversion to
  // 1252 loses a character.
  std::string RequiredName(int position, std::string_view what) const;
  // Execution of one command type each.
  void Dispatch();
  // A statement that matched no form (CREATE, UPDATE or DROP with a second
  // word they do not take): "Command not recognised", with its two words
  // and the words accepted in place of the second.
  [[noreturn]] void RaiseUnrecognised() const;
  void TestConnection();
  void CheckGroup();
  void RunDelete();
  void RunDropFindex();
  void RunDropOrder();
  void RunKey();
  void RunIndex();
  void RunFindex();
  void RunOrder();
  // Chooses between a full build and an incremental companion build of
  // findex `name` (the incremental-update case): sets Rebuild, the name to
  // build and the SortMax and LastUpdateTime handed to the builder.
  void ChooseIncremental(const std::string& name, int32_t& sort_max, CTimestamp& last_update);

  void ParseCreateOrUpdate(std::u16string_view statement);
  void ParseFindex();
  void ParseOrder();
  void ParseKey();
  void ParseDrop();
  void ParseDelete();
  void ParseConnect();
  void ParseSet();
  // UPDATE KEY column / CREATE KEY column at position; returns the column
  // and moves position past it.
  std::string KeyOption(int& position) const;
  // Error 16 when a word stands at position, with a cause that names the
  // word and what the statement accepts (`accepted`).
  void ExpectEnd(int position, std::string_view accepted) const;
  // [SAVE] CONNECTION at position: 1 and position moved past it, or 0.
  int32_t ConnectionOption(int& position) const;
};
