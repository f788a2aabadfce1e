// Engine.IO v4 and Socket.IO v5 packet codec: the frames the server sends and
// expects, and malformed input turned into errors.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/bounded_parse.h"
#include "net/engineio_packet.h"
#include "net/socketio_packet.h"

namespace corvana::net {
namespace {

using socketio::Json;

// Each row runs both ways: decode() splits a frame into its type and the rest, and encode() of
// those two must give the same frame back. Rows without a type are frames that decode() must
// refuse with an error text.
TEST(EngineIoCodec, DecodesEveryTypeAndRejectsTheRest) {
  struct Case {
    std::string frame;
    // No value means the frame must be refused; `data` is then not looked at.
    std::optional<engineio::PacketType> type;
    std::string data;
  };
  // Only the first character is the Engine.IO type. In 42["x"] the 4 means message, and the 2
  // stays in the data as the start of the Socket.IO packet, so this layer must hand it on
  // untouched.
  const Case cases[] = {
      {"0{\"sid\":\"a\"}", engineio::PacketType::Open, "{\"sid\":\"a\"}"},
      {"1", engineio::PacketType::Close, ""},
      {"2", engineio::PacketType::Ping, ""},
      {"3probe", engineio::PacketType::Pong, "probe"},
      {"42[\"x\"]", engineio::PacketType::Message, "2[\"x\"]"},
      {"5", engineio::PacketType::Upgrade, ""},
      {"6", engineio::PacketType::Noop, ""},
      {"", std::nullopt, ""},
      {"7", std::nullopt, ""},
      {"x2", std::nullopt, ""},
      {"b", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    const auto p = engineio::decode(c.frame);
    if (!c.type) {
      EXPECT_FALSE(p);
      EXPECT_FALSE(p.error.empty());
      // A refused frame has no value, so the checks below, which dereference it, must be skipped.
      continue;
    }
    ASSERT_TRUE(p) << p.error;
    EXPECT_EQ(p.value->type, *c.type);
    EXPECT_EQ(p.value->data, c.data);
    EXPECT_EQ(engineio::encode(p.value->type, p.value->data), c.frame);
  }
}

TEST(EngineIoCodec, ReadsTheOpenPacket) {
  // parse_open() gets the JSON alone, without the type digit 0 that precedes it in the frame.
  const auto ok = engineio::parse_open(
      R"({"sid":"lv_VI97HAXpY6yYWAAAC","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
  ASSERT_TRUE(ok) << ok.error;
  EXPECT_EQ(ok.value->sid, "lv_VI97HAXpY6yYWAAAC");
  EXPECT_EQ(ok.value->ping_interval.count(), 25000);
  EXPECT_EQ(ok.value->ping_timeout.count(), 20000);
  EXPECT_EQ(ok.value->max_payload, 1000000u);

  // These are, in order: three texts that are no JSON object, a missing sid, an empty sid, an
  // interval given as text, then zero, negative and far too large intervals, and a sid that is a
  // number. Apart from the first three, each row has a single defect, so a failure names the check
  // that is gone.
  for (const char* bad : {"", "[]", "{", R"({"pingInterval":1,"pingTimeout":1})",
                          R"({"sid":"","pingInterval":1,"pingTimeout":1})",
                          R"({"sid":"a","pingInterval":"1","pingTimeout":1})",
                          R"({"sid":"a","pingInterval":0,"pingTimeout":1})",
                          R"({"sid":"a","pingInterval":-5,"pingTimeout":1})",
                          R"({"sid":"a","pingInterval":1e300,"pingTimeout":1})",
                          R"({"sid":7,"pingInterval":1,"pingTimeout":1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(engineio::parse_open(bad));
  }
}

// The table covers the optional parts between type and payload: attachment count, namespace and
// ack id. Every row is also encoded again, so whatever decode() reads has to be kept in the
// packet.
TEST(SocketIoCodec, DecodesWhatTheServerSends) {
  struct Case {
    std::string text;
    socketio::PacketType type;
    std::string nsp;
    // Empty when no digits stand before the payload, which differs from an ack id of 0.
    std::optional<std::uint64_t> ack;
    std::optional<std::string> data;  // compact JSON
  };
  using T = socketio::PacketType;
  // The first digit is the type and further digits are the ack id: 212["ev",1,2] is type 2 with id
  // 12. A namespace comes before the id and ends at its comma, as in 2/admin,12["ev"]. In 51- the
  // 1 counts attachments; it has no check of its own, but the round trip fails if it is lost.
  const Case cases[] = {
      {"0", T::Connect, "/", {}, {}},
      {"0{\"sid\":\"x\"}", T::Connect, "/", {}, "{\"sid\":\"x\"}"},
      {"0/admin,{\"sid\":\"x\"}", T::Connect, "/admin", {}, "{\"sid\":\"x\"}"},
      {"1", T::Disconnect, "/", {}, {}},
      {"1/admin,", T::Disconnect, "/admin", {}, {}},
      {"2[\"start_capture\",{\"data\":\"{}\"}]", T::Event, "/", {}, "[\"start_capture\",{\"data\":\"{}\"}]"},
      {"2[\"/ul_datastream\",{\"b\":1,\"a\":2}]", T::Event, "/", {}, "[\"/ul_datastream\",{\"b\":1,\"a\":2}]"},
      {"2/admin,12[\"ev\"]", T::Event, "/admin", 12, "[\"ev\"]"},
      {"212[\"ev\",1,2]", T::Event, "/", 12, "[\"ev\",1,2]"},
      {"3[]", T::Ack, "/", {}, "[]"},
      {"37[\"ok\"]", T::Ack, "/", 7, "[\"ok\"]"},
      {"4{\"message\":\"Not authorized\"}", T::ConnectError, "/", {}, "{\"message\":\"Not authorized\"}"},
      {"4\"plain\"", T::ConnectError, "/", {}, "\"plain\""},
      {"51-[\"file\",{\"_placeholder\":true,\"num\":0}]", T::BinaryEvent, "/", {},
       "[\"file\",{\"_placeholder\":true,\"num\":0}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = socketio::decode(c.text);
    ASSERT_TRUE(p) << p.error;
    EXPECT_EQ(p.value->type, c.type);
    EXPECT_EQ(p.value->nsp, c.nsp);
    EXPECT_EQ(p.value->ack_id, c.ack);
    // Fatal on a mismatch, because the dump below dereferences the payload whenever the row
    // expects one.
    ASSERT_EQ(p.value->data.has_value(), c.data.has_value());
    if (c.data) {
      // The row with "b" before "a" passes only if Json keeps members in the order read rather
      // than sorting them.
      EXPECT_EQ(p.value->data->dump(), *c.data);
    }
    // Member order survives a decode/encode round trip.
    EXPECT_EQ(socketio::encode(*p.value), c.text);
  }
}

TEST(SocketIoCodec, RejectsMalformedPackets) {
  // In the last row the 2 is the type and all the nines are the ack id, above
  // 18446744073709551615, the largest value of std::uint64_t. It must be an error, not a wrapped
  // number.
  const char* bad[] = {
      "",                          // nothing
      "7[\"x\"]",                  // unknown type
      "x",                         // not a digit
      "2",                         // event without payload
      "2{}",                       // event payload not an array
      "2[]",                       // event without a name
      "2[{}]",                     // name neither text nor number
      "2[\"x\"",                   // truncated JSON
      "2[\"x\"]garbage",           // trailing garbage
      "0[1]",                      // connect payload not an object
      "1{}",                       // disconnect with payload
      "4[1]",                      // connect_error payload of the wrong kind
      "3{}",                       // ack payload not an array
      "5[\"x\"]",                  // binary event without attachment count
      "5x-[\"x\"]",                // attachment count not a number
      "299999999999999999999[\"x\"]",  // ack id beyond 64 bits
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    const auto p = socketio::decode(text);
    EXPECT_FALSE(p);
    EXPECT_FALSE(p.error.empty());
  }
}

TEST(SocketIoCodec, EncodesEventsWithOrderedMembers) {
  // The members are deliberately not in alphabetical order: sorted, "captureprogress" would come
  // first and the comparison with the exact text would fail.
  Json payload = Json::object();
  payload["id"] = "QX0014567656729";
  payload["pkt"] = Json::array({"-1", "0"});
  payload["s1"] = Json::array({"16383", "0"});
  payload["captureprogress"] = 12;
  EXPECT_EQ(socketio::encode_event("/ul_datastream", &payload),
            R"(2["/ul_datastream",{"id":"QX0014567656729","pkt":["-1","0"],"s1":["16383","0"],"captureprogress":12}])");
  // A null payload leaves the argument out altogether; it does not become a JSON null.
  EXPECT_EQ(socketio::encode_event("client_disconnected", nullptr), R"(2["client_disconnected"])");
  // Quotes and a line break inside the text must leave as the escapes \" and \n, so the frame
  // remains valid JSON.
  const Json text = "py\"QX1\"\n";
  EXPECT_EQ(socketio::encode_event("new-user", &text), R"(2["new-user","py\"QX1\"\n"])");
  EXPECT_EQ(socketio::encode_event("e", &text, "/admin"), R"(2/admin,["e","py\"QX1\"\n"])");
  // The default namespace "/" is not written, while another one is followed by a comma even when
  // no payload comes after it.
  EXPECT_EQ(socketio::encode({socketio::PacketType::Connect, "/"}), "0");
  EXPECT_EQ(socketio::encode({socketio::PacketType::Disconnect, "/admin"}), "1/admin,");
  EXPECT_EQ(socketio::encode({socketio::PacketType::Connect, "/admin"}), "0/admin,");
  // As the client sends them: one Engine.IO message frame each.
  EXPECT_EQ(engineio::encode(engineio::PacketType::Message, socketio::encode_event("e", nullptr, "/admin")),
            R"(42/admin,["e"])");
  // The 4 is the Engine.IO message type and the 0 the Socket.IO connect type.
  EXPECT_EQ(engineio::encode(engineio::PacketType::Message, socketio::encode({socketio::PacketType::Connect, "/"})),
            "40");
}

TEST(SocketIoCodec, SplitsEventsIntoNameAndArguments) {
  struct Case {
    std::string text;
    std::string name;
    // Counts what follows the name, so ["many",1,"two",{"3":3}] has 3.
    std::size_t args;
  };
  // A numeric name is accepted and turned into text, so 7 is found under "7".
  const Case cases[] = {
      {"2[\"stop_capture\"]", "stop_capture", 0},
      {"2[\"check_py_connection\",42]", "check_py_connection", 1},
      {"2[\"many\",1,\"two\",{\"3\":3}]", "many", 3},
      {"2[7,\"numeric name\"]", "7", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = socketio::decode(c.text);
    ASSERT_TRUE(p) << p.error;
    const auto ev = socketio::event_of(*p.value);
    ASSERT_TRUE(ev) << ev.error;
    EXPECT_EQ(ev.value->name, c.name);
    EXPECT_EQ(ev.value->args.size(), c.args);
  }
  // A connect packet decodes well but is no event, so the refusal has to come from event_of().
  EXPECT_FALSE(socketio::event_of(*socketio::decode("0").value));
}

// Outside JSON nests at most 64 levels; the argument array of an event is
// the packet's own and does not count, and JSON text inside a string (the
// start_capture "data") is counted on its own when it is read.
TEST(SocketIoCodec, NestingTable) {
  // A depth of 2 gives [[7]]; the number inside adds no level.
  const auto arrays = [](std::size_t depth) {
    return std::string(depth, '[') + "7" + std::string(depth, ']');
  };
  // Value places the nested arrays directly as the event's argument; DataText places them as text
  // in the "data" member of an object.
  enum class Arg { Value, DataText };
  struct Case {
    const char* event;
    Arg arg;
    std::size_t depth;
    // For Value this is the outcome of decode(); for DataText it is that of the second parse, of
    // the text itself.
    bool accepted;
  };
  // 64 and 65 pin the exact limit. The depths of 10000 and 100000 show that such input ends in an
  // ordinary error, where a parser recursing without a limit could exhaust the stack.
  const Case cases[] = {
      {"no_such_event", Arg::Value, 64, true},     {"no_such_event", Arg::Value, 65, false},
      {"no_such_event", Arg::Value, 10000, false}, {"no_such_event", Arg::Value, 100000, false},
      {"check_py_connection", Arg::Value, 64, true},
      {"check_py_connection", Arg::Value, 65, false},
      {"check_py_connection", Arg::Value, 10000, false},
      {"check_py_connection", Arg::Value, 100000, false},
      {"start_capture", Arg::DataText, 64, true},
      {"start_capture", Arg::DataText, 65, false},
      {"start_capture", Arg::DataText, 10000, false},
      {"start_capture", Arg::DataText, 100000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " at depth " + std::to_string(c.depth));
    const std::string nested = arrays(c.depth);
    // {"data": "<text>"} adds one level for the object, none for the text.
    const std::string arg = c.arg == Arg::Value ? nested : Json{{"data", nested}}.dump();
    // At depth 64 the packet really has 65 open brackets, the outermost being the argument array,
    // and must still pass.
    const auto packet = socketio::decode("2[\"" + std::string(c.event) + "\"," + arg + "]");
    if (c.arg == Arg::Value) {
      ASSERT_EQ(packet.value.has_value(), c.accepted) << packet.error;
      if (!c.accepted) {
        EXPECT_EQ(packet.error, "payload JSON nested deeper than 64 levels");
      }
      continue;
    }
    // Decoding succeeds at every depth here, since brackets inside a string are plain characters
    // to the outer parse.
    ASSERT_TRUE(packet) << packet.error;
    const auto ev = socketio::event_of(*packet.value);
    ASSERT_TRUE(ev);
    // Reading the member gives back the unescaped text, and this separate parse starts its count
    // at zero, so the object around the text uses up none of the 64 levels.
    const auto data = json::parse_bounded<Json>(ev.value->args.at(0)["data"].get<std::string>());
    EXPECT_EQ(data.value.has_value(), c.accepted);
  }

  // A payload that is not an argument array counts from its first level.
  const std::string deep_object = "{\"a\":" + arrays(63) + "}";
  // The object is level 1 and the 63 arrays bring it to 64, just allowed; one more array in the
  // next check makes 65.
  EXPECT_TRUE(socketio::decode("0" + deep_object));
  EXPECT_FALSE(socketio::decode("0{\"a\":" + arrays(64) + "}"));
  // The brackets are never closed, so this must fail without the parser following all of them
  // down.
  EXPECT_FALSE(socketio::decode("2" + std::string(100000, '[')));
  // The open packet obeys the same limit: its object plus 64 arrays is 65 levels, even though they
  // sit in a member the codec has no field for in these tests.
  EXPECT_FALSE(engineio::parse_open(R"({"sid":"a","pingInterval":1,"pingTimeout":1,"x":)" +
                                    arrays(64) + "}"));
}

}  // namespace
}  // namespace corvana::net
