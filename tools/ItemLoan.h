// The loan of an item's saved connection to a session of the engine server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/wire/ECComClient.h"
#include "platform/ComStatus.h"

class CSaStartPoint;

// CItemLoan is what request 131 (UseSavedConnection, core/data/ItemConnection.h)
// gives a session of the engine server: the right to have the server run
// one findex's or order's update on the connection saved with it, and
// nothing else. The session's object never holds the saved string; it
// keeps its own connection (or none) throughout:
//  - the command session runs, while the loan is held, the item's UPDATE
//    and UPDATE ... REBUILD, written by the server from the item's name and
//    run from its stored definition on the saved connection
//    (CSaStartPoint::UpdateOnSavedConnection): the definition and the
//    connection are read together, under the item's statement lock, and
//    run only when the definition was made on that connection, so a
//    definition written by anyone since the loan never runs on it; a
//    connection test tests the saved connection;
//  - a replica's connection (an item received through the synchronization
//    server) is never lent: request 131 and the connection test refuse it;
//  - every request that would put a client's text or its own work on a
//    connection (another statement, a CREATE, SAVE CONNECTION, another
//    item's statement, a client's SQL, a catalogue listing, a flex-data
//    write) is refused with a text saying that the connection is the
//    item's, and the loan ends: the session is on its own connection;
//  - a connection that the client sets itself (SetDBConnectionString,
//    ConnectToDatabase) ends the loan; a later request 131 replaces it, and
//    one that fails leaves none.
// Every use (the loan, each run, each test, each refusal) writes one line
// on standard error: the item, the client's address, the listener and the
// result; a run in the background writes its line when it ends.
//
// One per session; the session's thread only (a background run's line is
// written by its worker from a copy of what it needs). Nothing is thrown:
// failures are HRESULTs with an error record (source "Norvex server").
class CItemLoan {
 public:
  // listener: "command", "system" or "flex-data", as the record names it.
  explicit CItemLoan(std::string listener) : listener_(std::move(listener)) {}

  // The client's address, as the record names it.
  void SetClient(std::string address) { client_ = std::move(address); }

  // Request 131: the item of group in the data folder data_path must be no
  // replica and save a connection that may be used, on which its
  // definition was made (CheckSavedConnectionOf, tools/EngineSession.h);
  // then the session holds the loan of it.
  HRESULT Lend(const std::filesystem::path& data_path, int32_t order, const std::string& group,
               const std::string& name);
  bool Held() const { return held_; }
  // The client set its own connection.
  void End() { held_ = false; }

  // Whether statement asks for the item's update, and nothing else: one
  // statement "UPDATE FINDEX <name>" (an order: "UPDATE ORDER <name>"),
  // REBUILD after it or not, in any letter case, blanks and a ";" at its end
  // aside. nullopt when it is anything else; else whether it rebuilds.
  std::optional<bool> ItemUpdate(const std::u16string& statement) const;
  // Runs the item's update on its saved connection through the session's
  // command object's start point (its background run is that object's
  // job), blocking or in the background, and records it.
  HRESULT RunUpdate(CSaStartPoint& engine, bool rebuild, bool blocking) const;
  // Tests the item's saved connection; *opens tells whether it opened.
  HRESULT TestConnection(bool* opens) const;
  // How a refusal names a statement: its leading keywords alone ("the
  // statement UPDATE FINDEX ..."), never its names or values, which may
  // hold a password.
  static std::string StatementShown(const std::u16string& statement);
  // Refuses request (what the client asked for, as the refusal names it)
  // with a status-1 reply, records it and ends the loan.
  void Refuse(CECComClient& peer, const std::string& request);

 private:
  // "the findex DOCS (group G1)".
  std::string ItemText() const;
  // The start of every line this loan writes.
  std::string RecordPrefix() const;
  void Record(const std::string& use, const std::string& result) const;

  std::string listener_;
  std::string client_ = "an unknown client";
  bool held_ = false;
  std::filesystem::path data_path_;
  int32_t order_ = 0;
  std::string group_;
  std::string name_;
};
