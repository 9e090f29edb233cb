/*
 * Tests the protocol decoders, each of which turns one JSON text into a typed request record or a
 * failure text. decoder() wraps every decode function as a common Decoder that reduces its Result
 * to empty text or the error, so one table can mix all six decoders. The table covers unknown and
 * duplicate keys, missing fields, wrong types and out-of-range numbers, values that are not
 * objects, the positional array form, trailing text and malformed input. Every failure must name a
 * line and column. Further tests check decoded values and defaults, escapes, very long strings,
 * in-place decoding compared with the copying decoder, and a nesting limit.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol/messages.hpp"

namespace sorvane::protocol {
namespace {

// Empty text on success, else the failure text.
using Decoder = std::function<std::string(std::string_view)>;

// Record is deduced from the function pointer, so decoders with different record types all become
// the same Decoder type; each Result must convert to bool and give error() on failure.
template <class Record>
Decoder decoder(Result<Record> (*decode)(std::string_view)) {
  return [decode](std::string_view text) {
    auto r = decode(text);
    return r ? std::string() : r.error();
  };
}

// These are namespace-scope constants so that table rows can point at them and the pointers stay
// valid for the whole test.
const Decoder kEnvelope = decoder(&decode_generic_message);
const Decoder kHandshake = decoder(&decode_handshake_request);
const Decoder kPing = decoder(&decode_ping_message);
const Decoder kSimulate = decoder(&decode_simulation_request);
const Decoder kCancel = decoder(&decode_cancel_request);
const Decoder kList = decoder(&decode_list_libraries_request);

struct Case {
  const char* what;
  const Decoder* decode;
  std::string text;
  std::string fault;  // empty: decodes; else a part of the failure text
};

TEST(Decode, TableOfCases) {
  // Rows worth noting: the envelope decoder ignores timestamp entirely, even when it is repeated,
  // while ping requires it. Unknown keys are skipped even when repeated or nested, but the skipped
  // text must still be valid JSON. A repeated known field fails even when its first value was
  // null. Numbers written with a fraction or exponent count as floating point even when they are
  // whole, -0 is rejected, and the timestamp must fit in 64 unsigned bits. A simulator of null is
  // rejected, while a timeout of null is accepted.
  const Case cases[] = {
      {"unknown key with nested value skipped", &kPing, R"({"id":"1","type":"ping","timestamp":5,"extra":{"a":[1,2]}})",
       ""},
      {"unknown keys may repeat and hold anything", &kPing,
       R"({"x":null,"id":"1","x":[{"id":1}],"type":"ping","x":true,"timestamp":5})", ""},
      {"envelope skips timestamp", &kEnvelope, R"({"id":"1","type":"ping"})", ""},
      {"ping without timestamp", &kPing, R"({"id":"1","type":"ping"})", "missing field `timestamp`"},
      {"envelope without id", &kEnvelope, R"({"type":"ping","timestamp":5})", "missing field `id`"},
      {"missing fields reported in declaration order", &kHandshake, R"({"timestamp":1,"type":"handshake"})",
       "missing field `id`"},
      {"duplicate id", &kEnvelope, R"({"id":"1","id":"2","type":"ping","timestamp":5})", "duplicate field `id`"},
      {"envelope skips both timestamps", &kEnvelope, R"({"id":"1","type":"ping","timestamp":5,"timestamp":6})", ""},
      {"duplicate timestamp", &kPing, R"({"id":"1","type":"ping","timestamp":5,"timestamp":6})",
       "duplicate field `timestamp`"},
      {"duplicate after null", &kSimulate,
       R"({"id":"1","type":"simulate","netlist":"x","timeout":null,"timeout":1,"timestamp":1})",
       "duplicate field `timeout`"},
      {"escaped key is the same key", &kPing, R"({"id":"1","\u0069d":"2","type":"ping","timestamp":5})",
       "duplicate field `id`"},
      {"keys compare case-sensitively", &kPing, R"({"ID":"1","type":"ping","timestamp":5})", "missing field `id`"},
      {"simulate with defaults", &kSimulate, R"({"id":"1","type":"simulate","netlist":"x","timestamp":1})", ""},
      {"simulator null is no default", &kSimulate,
       R"({"id":"1","type":"simulate","netlist":"x","simulator":null,"timestamp":1})", "invalid type: null"},
      {"waveformQuality number", &kSimulate,
       R"({"id":"1","type":"simulate","netlist":"x","waveformQuality":3,"timestamp":1})",
       "invalid type: integer `3`, expected a string"},
      {"timeout null", &kSimulate, R"({"id":"1","type":"simulate","netlist":"x","timeout":null,"timestamp":1})", ""},
      {"timeout number", &kSimulate, R"({"id":"1","type":"simulate","netlist":"x","timeout":30000,"timestamp":1})", ""},
      {"timeout text", &kSimulate, R"({"id":"1","type":"simulate","netlist":"x","timeout":"30","timestamp":1})",
       "invalid type: string"},
      {"timeout fraction", &kSimulate, R"({"id":"1","type":"simulate","netlist":"x","timeout":1.5,"timestamp":1})",
       "invalid type: floating point `1.5`"},
      {"timestamp exponent", &kPing, R"({"id":"1","type":"ping","timestamp":1.7e12})", "floating point `1.7e12`"},
      {"timestamp 1e3", &kPing, R"({"id":"1","type":"ping","timestamp":1e3})", "floating point"},
      {"timestamp negative", &kPing, R"({"id":"1","type":"ping","timestamp":-1})", "invalid value: integer `-1`"},
      {"timestamp minus zero", &kPing, R"({"id":"1","type":"ping","timestamp":-0})", "invalid value"},
      {"timestamp zero", &kPing, R"({"id":"1","type":"ping","timestamp":0})", ""},
      {"timestamp max", &kPing, R"({"id":"1","type":"ping","timestamp":18446744073709551615})", ""},
      {"timestamp beyond max", &kPing, R"({"id":"1","type":"ping","timestamp":18446744073709551616})",
       "invalid value: integer `18446744073709551616`"},
      {"timestamp as text", &kPing, R"({"id":"1","type":"ping","timestamp":"5"})", "invalid type: string"},
      {"timestamp as bool", &kPing, R"({"id":"1","type":"ping","timestamp":true})", "invalid type: boolean"},
      {"id as number", &kEnvelope, R"({"id":1,"type":"ping"})", "expected a string"},
      {"id as object", &kEnvelope, R"({"id":{},"type":"ping"})", "invalid type: map"},
      {"id as array", &kEnvelope, R"({"id":[],"type":"ping"})", "invalid type: sequence"},
      {"empty text", &kEnvelope, "", "EOF while parsing at line 1 column 0"},
      {"only white space", &kEnvelope, " \t\r\n", "EOF while parsing"},
      {"string value", &kEnvelope, R"("ping")", "expected struct GenericMessage"},
      {"number value", &kPing, "5", "expected struct PingMessage"},
      {"null value", &kCancel, "null", "invalid type: null, expected struct CancelRequest"},
      {"true value", &kList, "true", "expected struct ListLibrariesRequest"},
      {"two-element array is an envelope", &kEnvelope, R"(["1","ping"])", ""},
      {"two-element array is no ping", &kPing, R"(["1","ping"])",
       "invalid length 2, expected struct PingMessage with 3 elements"},
      {"three-element array is no envelope", &kEnvelope, R"(["1","ping",5])", "trailing characters"},
      {"array ping", &kPing, R"(["1","ping",5])", ""},
      {"array element of wrong form", &kPing, R"(["1","ping","5"])", "invalid type: string"},
      {"empty array", &kHandshake, "[]", "invalid length 0, expected struct HandshakeRequest with 5 elements"},
      {"array simulate complete", &kSimulate, R"(["1","simulate","x","fast","ngspice",null,7])", ""},
      {"array simulate ends at a default", &kSimulate, R"(["1","simulate","x"])",
       "invalid length 5, expected struct SimulationRequest with 7 elements"},
      {"array simulate without timeout", &kSimulate, R"(["1","simulate","x","fast","ngspice"])",
       "invalid length 5, expected struct SimulationRequest with 7 elements"},
      {"array cancel", &kCancel, R"(["1","cancel"])", "struct CancelRequest with 4 elements"},
      {"array list ends at default", &kList, R"(["1","list_libraries"])",
       "invalid length 3, expected struct ListLibrariesRequest with 4 elements"},
      {"array envelope short", &kEnvelope, R"(["1"])", "struct GenericMessage with 2 elements"},
      {"white space around", &kPing, " \n {\"id\":\"1\",\"type\":\"ping\",\"timestamp\":5} \r\n\t", ""},
      {"trailing value", &kPing, R"({"id":"1","type":"ping","timestamp":5} x)", "trailing characters"},
      {"second object", &kEnvelope, R"({"id":"1","type":"ping"}{})", "trailing characters"},
      {"malformed", &kEnvelope, R"({"id":"1","type":"ping",})", "malformed JSON"},
      {"unterminated", &kEnvelope, R"({"id":"1","type":"pi)", "at line 1"},
      {"comments are not JSON", &kEnvelope, R"({"id":"1",/*c*/"type":"ping"})", "malformed JSON"},
      {"bad escape in skipped value", &kEnvelope, R"({"id":"1","type":"ping","x":"\q"})", "malformed JSON"},
      {"invalid UTF-8 in a string", &kEnvelope, "{\"id\":\"\xff\",\"type\":\"ping\"}", "malformed JSON"},
      {"handshake", &kHandshake,
       R"({"id":"1","type":"handshake","origin":"http://localhost:3000","version":"2","timestamp":9})", ""},
      {"cancel", &kCancel, R"({"id":"1","type":"cancel","requestId":"r","timestamp":9})", ""},
      {"cancel missing requestId", &kCancel, R"({"id":"1","type":"cancel","timestamp":9})",
       "missing field `requestId`"},
      {"list without simulator", &kList, R"({"id":"1","type":"list_libraries","timestamp":9})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Calls the row's decoder through its pointer; an empty result means the text decoded.
    const std::string fault = (*c.decode)(c.text);
    // An empty fault in the row means the text must decode without error.
    if (c.fault.empty()) {
      EXPECT_EQ(fault, "") << c.text;
    } else {
      // Matching a substring lets each row list only the telling part of the message. The second
      // check requires every failure, including end-of-input and type errors, to carry a " at line
      // " position.
      EXPECT_NE(fault.find(c.fault), std::string::npos) << "text: " << c.text << "\nfault: " << fault;
      EXPECT_NE(fault.find(" at line "), std::string::npos) << fault;
    }
  }
}

TEST(Decode, FieldsDefaultsAndEscapes) {
  auto sim = decode_simulation_request(
      R"({"id":"a\"b","type":"simulate","netlist":"V1 1 0 1\n\u00e9\ud83d\ude00","timestamp":3})");
  ASSERT_TRUE(sim) << sim.error();
  EXPECT_EQ(sim->id, "a\"b");
  EXPECT_EQ(sim->netlist, "V1 1 0 1\n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(sim->waveform_quality, "smooth");
  EXPECT_EQ(sim->simulator, "ltspice");
  EXPECT_EQ(sim->simulator, default_simulator());
  EXPECT_FALSE(sim->timeout);
  EXPECT_EQ(sim->timestamp, 3u);

  // Keys in any order decode the same. Fields that are present but empty stay empty and do not
  // fall back to their defaults.
  auto given = decode_simulation_request(
      R"({"timestamp":4,"timeout":30000,"simulator":"ngspice","waveformQuality":"","netlist":"","type":"t","id":""})");
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->waveform_quality, "");  // present but empty is no default
  EXPECT_EQ(given->simulator, "ngspice");
  EXPECT_EQ(given->timeout, 30000u);
  EXPECT_EQ(given->timestamp, 4u);

  // In array form, null in the timeout slot leaves the timeout unset, and the last element
  // supplies the timestamp, here the largest 64-bit value.
  auto array = decode_simulation_request(R"(["1","simulate","n","fast","ngspice",null,18446744073709551615])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->waveform_quality, "fast");
  EXPECT_FALSE(array->timeout);
  EXPECT_EQ(array->timestamp, 18446744073709551615u);

  // The handshake array puts origin third and version fourth, after id and type.
  auto hs = decode_handshake_request(R"(["i","handshake","o","v",1])");
  ASSERT_TRUE(hs) << hs.error();
  EXPECT_EQ(hs->origin, "o");
  EXPECT_EQ(hs->version, "v");

  auto cancel = decode_cancel_request(R"({"id":"1","type":"cancel","requestId":"r-1","timestamp":2})");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->request_id, "r-1");

  auto list = decode_list_libraries_request(
      R"({"id":"1","type":"list_libraries","simulator":"ngspice","timestamp":2})");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->simulator, "ngspice");

  // "type" is only read, never judged: the connection compares it byte for byte.
  auto env = decode_generic_message(R"({"id":"1","type":"Ping","timestamp":5})");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->type, "Ping");
}

TEST(Decode, FailurePlaceCountsLinesAndColumns) {
  auto r = decode_ping_message("{\n  \"id\": \"1\",\n  \"type\": \"ping\",\n  \"timestamp\": -1\n}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("line 4 column"), std::string::npos) << r.error();
  auto trailing = decode_generic_message("{\"id\":\"1\",\"type\":\"x\"}\n\n  z");
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().find("trailing characters at line 3 column"), std::string::npos) << trailing.error();
}

TEST(Decode, LongEscapedNetlistArrivesWhole) {
  // Long enough that the parser hands the string over in many parts.
  std::string netlist;
  // The escaped form is built from the same lines by hand: each quote becomes \", each tab becomes
  // \t, and each line end becomes \n. Decoding it must therefore give back netlist exactly.
  std::string escaped;
  // Each of the 20000 lines is at least 16 bytes with its newline, so the netlist is several
  // hundred kilobytes.
  for (int i = 0; i < 20000; ++i) {
    std::string line = "R" + std::to_string(i) + " n" + std::to_string(i) + " 0 1k \"q\"\t";
    netlist += line + "\n";
    for (char c : line) {
      if (c == '"') escaped += "\\\"";
      else if (c == '\t') escaped += "\\t";
      else escaped += c;
    }
    escaped += "\\n";
  }
  const std::string text = R"({"id":"1","type":"simulate","netlist":")" + escaped + R"(","timestamp":1})";
  auto r = decode_simulation_request(text);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->netlist, netlist);
  // The envelope decoder must skip the same long string and still read id and type.
  auto env = decode_generic_message(text);
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->type, "simulate");
}

// Decoding a simulation request within its own text gives the same record,
// or the same fault at the same line and column, as decoding a copy; the
// netlist then lives in the text's own buffer.
TEST(Decode, InPlaceDecodingMatchesTheCopy) {
  std::string long_escaped;  // many parts, escapes and line breaks
  for (int i = 0; i < 5000; ++i) long_escaped += "R" + std::to_string(i) + R"( a 0 1k \"q\"\t\u00e9\ud83d\ude00\n)";
  const std::string head = R"({"id":"1","type":"simulate","netlist":")";
  // The texts cover short and long netlists, reordered keys, an empty netlist, the array form and
  // pretty-printed text. They also cover failures: a missing field, a repeated netlist, a negative
  // timestamp, trailing text, a bad escape, an invalid byte, unterminated input, a wrong type and
  // a short array.
  const std::string texts[] = {
      head + R"(V1 1 0 1\n\u00e9\ud83d\ude00","timestamp":3})",
      head + long_escaped + R"(","timestamp":1})",
      head + long_escaped + R"(","simulator":"ngspice","waveformQuality":"fast","timeout":5,"timestamp":1})",
      R"({"timestamp":4,"simulator":"ngspice","netlist":"a\nb","id":"x\"y","type":"simulate"})",
      R"({"id":"1","type":"simulate","netlist":"","timestamp":1})",
      R"(["1","simulate","a\nb\nc","fast","ngspice",null,7])",
      "{\n  \"id\": \"1\",\n  \"type\": \"simulate\",\n  \"netlist\": \"" + long_escaped +
          "\",\n  \"timestamp\": 1\n}\n",
      // Faults after the netlist: their places count the text as it came.
      "{\n  \"id\": \"1\",\n  \"type\": \"simulate\",\n  \"netlist\": \"" + long_escaped + "\"\n}",
      "{\n\"netlist\": \"" + long_escaped + "\",\n\"netlist\": \"x\"}",
      "{\n\"netlist\": \"" + long_escaped + "\",\n\"id\":\"1\",\"type\":\"simulate\",\n\"timestamp\":-1}",
      head + long_escaped + "\",\"timestamp\":1}\n\n  trailing",
      head + long_escaped + R"(\q","timestamp":1})",
      head + long_escaped + "\xff\",\"timestamp\":1}",
      head + long_escaped,
      R"({"id":"1","type":"simulate","netlist":5,"timestamp":1})",
      R"(["1","simulate","a\nb"])",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    const auto copied = decode_simulation_request(text);
    // buffer is a separate copy for the in-place decoder, and storage records the address of its
    // bytes before the move, so the netlist's address can later be compared with that original
    // allocation.
    std::string buffer = text;
    const char* storage = buffer.data();
    const auto in_place = decode_simulation_request_in_place(std::move(buffer));
    // Both decoders must agree on success or failure; on a mismatch, the one error text that
    // exists is printed.
    ASSERT_EQ(in_place.ok(), copied.ok()) << (copied ? in_place.error() : copied.error());
    if (!copied) {
      // Failures must match to the character, line and column included, so the in-place decoder
      // must count places in the text as received, not in a buffer that unescaping has shortened.
      EXPECT_EQ(in_place.error(), copied.error());
      continue;
    }
    EXPECT_EQ(in_place->id, copied->id);
    EXPECT_EQ(in_place->type, copied->type);
    EXPECT_EQ(in_place->netlist, copied->netlist);
    EXPECT_EQ(in_place->waveform_quality, copied->waveform_quality);
    EXPECT_EQ(in_place->simulator, copied->simulator);
    EXPECT_EQ(in_place->timeout, copied->timeout);
    EXPECT_EQ(in_place->timestamp, copied->timestamp);
    // Checked only when the netlist is more than half of the text, which holds for the long cases.
    // There, the decoded netlist must begin at the very address of the moved-in buffer, so it
    // lives in that buffer rather than in a fresh copy.
    if (copied->netlist.size() > text.size() / 2) {
      EXPECT_EQ(in_place->netlist.data(), storage) << "copied";
    }
  }
}

// A hundred thousand nested brackets inside a skipped value must end in a "recursion limit
// exceeded" failure, not a crash, while 100 levels must still decode; the limit therefore lies
// between the two depths.
TEST(Decode, DeepNestingIsRefusedNotCrashed) {
  const std::string deep = R"({"id":"1","type":"ping","x":)" + std::string(100000, '[') + std::string(100000, ']') +
                           "}";
  auto r = decode_generic_message(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos) << r.error().substr(0, 200);
  const std::string nested = R"({"id":"1","type":"ping","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(decode_generic_message(nested));
}

}  // namespace
}  // namespace sorvane::protocol
