#pragma once
// The socket's request and reply records, their strict decoding and their exact JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/constants.hpp"
#include "core/result.hpp"
#include "simulator/results.hpp"

namespace sorvane::protocol {

// "ltspice": the simulator a request gets when it names none.
std::string default_simulator();

// A fresh random version-4 UUID, lower-case 8-4-4-4-12. Aborts when the entropy source fails.
std::string new_message_id();

// Wall-clock milliseconds since the Unix epoch. Aborts when the clock stands before 1970.
std::uint64_t now_millis();

// ---- Requests (fields in declaration order = wire order of the array form) ----

// What every incoming text is read as first; every request begins with it.
struct GenericMessage {
  std::string id{};
  std::string type{};
};

// "handshake": the page names its origin; answered by HandshakeResponse.
struct HandshakeRequest : GenericMessage {
  std::string origin{};
  std::string version{};
  std::uint64_t timestamp = 0;
};

// "ping": answered by PongMessage at any time.
struct PingMessage : GenericMessage {
  std::uint64_t timestamp = 0;
};

// "simulate": one netlist to run; answered by SimulationProgress, then SimulationResponse.
struct SimulationRequest : GenericMessage {
  std::string netlist{};
  std::string waveform_quality = "smooth";
  std::string simulator = "ltspice";
  std::optional<std::uint64_t> timeout{};  // accepted, not used
  std::uint64_t timestamp = 0;
};

// "cancel": stops the simulation whose request id it names; answered by CancelResponse.
struct CancelRequest : GenericMessage {
  std::string request_id{};
  std::uint64_t timestamp = 0;
};

// "list_libraries": answered by ListLibrariesResponse.
struct ListLibrariesRequest : GenericMessage {
  std::string simulator = "ltspice";
  std::uint64_t timestamp = 0;
};

// Each returns the record, or a failure text naming the fault, the record and line and column.
Result<GenericMessage> decode_generic_message(std::string_view text);
Result<HandshakeRequest> decode_handshake_request(std::string_view text);
Result<PingMessage> decode_ping_message(std::string_view text);
Result<SimulationRequest> decode_simulation_request(std::string_view text);
// The same, with the netlist unescaped within `text`, whose buffer becomes the
// netlist: a message of tens of megabytes is not held twice. `text` is used up
// either way.
Result<SimulationRequest> decode_simulation_request_in_place(std::string&& text);
Result<CancelRequest> decode_cancel_request(std::string_view text);
Result<ListLibrariesRequest> decode_list_libraries_request(std::string_view text);

// ---- Replies ----
// A reply record is stamped when it is built: "id" gets a fresh message id and "timestamp" the
// current time. Optional fields left empty are left out of the text.

struct Capabilities {
  bool ltspice_available = false;
  bool ngspice_available = false;
  std::vector<std::string> supported_analyses{};
  std::uint32_t max_simulation_time = 120;
};

struct HandshakeResponse {
  std::string id = new_message_id();
  std::string type = "handshake_response";
  std::uint64_t timestamp = now_millis();
  bool success = false;
  std::string agent_version = std::string(kAgentVersion);
  std::optional<std::string> ltspice_path{};
  std::optional<std::string> ngspice_path{};
  Capabilities capabilities{};
  std::optional<std::string> error{};
};

struct PongMessage {
  std::string id = new_message_id();
  std::string type = "pong";
  std::uint64_t timestamp = now_millis();
  std::string status = "ready";  // "busy" while a simulation holds the slot
};

struct SimulationProgress {
  std::string id = new_message_id();
  std::string type = "simulation_progress";
  std::string request_id{};
  std::uint64_t timestamp = now_millis();
  std::string stage = "preparing";
  std::string message = "Preparing simulation...";
};

struct SimulationResponse {
  std::string id = new_message_id();
  std::string type = "simulation_result";
  std::string request_id{};
  std::uint64_t timestamp = now_millis();
  bool success = false;
  std::optional<SimulationResults> results{};  // on success
  std::optional<std::string> error{};          // on failure
  std::uint64_t execution_time = 0;            // milliseconds
  std::string simulator{};
};

struct CancelResponse {
  std::string id = new_message_id();
  std::string type = "cancel_response";
  std::string request_id{};
  std::uint64_t timestamp = now_millis();
  bool success = false;
};

struct ListLibrariesResponse {
  std::string id = new_message_id();
  std::string type = "list_libraries_response";
  std::uint64_t timestamp = now_millis();
  bool success = false;
  std::vector<std::string> libraries{};
  std::optional<std::string> lib_path{};
  std::optional<std::string> error{};
};

// Compact JSON text of a reply; writing cannot fail.
std::string to_json(const HandshakeResponse& reply);
std::string to_json(const PongMessage& reply);
std::string to_json(const SimulationProgress& reply);
std::string to_json(const SimulationResponse& reply);
std::string to_json(const CancelResponse& reply);
std::string to_json(const ListLibrariesResponse& reply);

// The JSON forms of the engine's records, as they stand inside "results".
std::string to_json(const SimulationResults& results);
std::string to_json(const Trace& trace);

}  // namespace sorvane::protocol
