/*
 * Checks the text codecs for the two layers of a Socket.IO connection: Engine.IO payloads and open
 * handshakes below, Socket.IO packets above. Valid text is decoded and compared with the expected
 * value, and in the round-trip tests encoded again, which has to give back the same bytes. Bad
 * text must end in PacketError whatever is wrong with it, so a caller has one exception type to
 * handle. Event packets go one step further through take_event, which splits the decoded array
 * into a name and its arguments.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/socketio/engine_packet.hpp"
#include "platform/socketio/socket_packet.hpp"
#include "platform/socketio/socketio_error.hpp"

namespace zolmar::platform::socketio {
namespace {

using nlohmann::json;

TEST(EnginePacketTest, PayloadSplitsOnRecordSeparatorAndRoundTrips) {
  // The literal is cut after each \x1e because a hex escape takes in all hex digits that follow:
  // uncut, "\x1e2" would be one escape, not a separator and a ping.
  const std::string body =
      "4hello\x1e"
      "2\x1e"
      "4wo\"rld\x1e"
      "6";
  const auto packets = decode_payload(body);
  const std::vector<EnginePacket> expected = {
      {EnginePacketType::message, "hello"},
      {EnginePacketType::ping, ""},
      {EnginePacketType::message, "wo\"rld"},
      {EnginePacketType::noop, ""},
  };
  EXPECT_EQ(packets, expected);
  EXPECT_EQ(encode_payload(packets), body);
}

TEST(EnginePacketTest, MalformedPayloadsAreErrors) {
  // The last three bodies hold an empty packet at the end, at the start and in the middle. An
  // empty piece has no type digit, so it is an error and is not skipped.
  for (const std::string& body :
       {std::string(), std::string("7x"), std::string("b4AAA"), std::string("4a\x1e"),
        std::string("\x1e"
                    "2"),
        std::string("4a\x1e\x1e"
                    "2")}) {
    EXPECT_THROW(decode_payload(body), PacketError) << "body: " << body;
  }
}

TEST(EnginePacketTest, OpenHandshakeReadsTimesAndIgnoresUnknownKeys) {
  const auto open = parse_open_handshake(
      R"({"sid":"abc","upgrades":["websocket"],"pingInterval":300,"pingTimeout":200,)"
      R"("maxPayload":5000,"extra":{"x":1}})");
  EXPECT_EQ(open.sid, "abc");
  EXPECT_EQ(open.upgrades, std::vector<std::string>{"websocket"});
  EXPECT_EQ(open.ping_interval.count(), 300);
  EXPECT_EQ(open.ping_timeout.count(), 200);
  EXPECT_EQ(open.max_payload, 5000u);
}

// A server cannot park the dead-link check: each time is held to five minutes,
// even one that does not fit a signed 64-bit count.
TEST(EnginePacketTest, OpenHandshakeHoldsPingTimesToFiveMinutes) {
  struct Case {
    const char* given;
    std::int64_t taken;
  };
  // 300000 and 300001 sit on either side of the limit. The last value is 2^64 - 1: turned into a
  // signed count before the comparison it would become -1 and slip under the limit.
  for (const Case& c : {Case{"300000", 300000}, Case{"300001", 300000}, Case{"86400000", 300000},
                        Case{"18446744073709551615", 300000}}) {
    const auto open = parse_open_handshake(std::string(R"({"sid":"a","pingInterval":)") + c.given +
                                           R"(,"pingTimeout":)" + c.given + "}");
    EXPECT_EQ(open.ping_interval.count(), c.taken) << c.given;
    EXPECT_EQ(open.ping_timeout.count(), c.taken) << c.given;
  }
}

TEST(EnginePacketTest, BadOpenHandshakesAreErrors) {
  // The session id must be a string that is not empty, the times must be numbers not below zero,
  // and a known key of the wrong type is an error, though an unknown key is ignored.
  for (const char* text :
       {"", "not json", "[]", R"({"upgrades":[]})", R"({"sid":""})", R"({"sid":7})",
        R"({"sid":"a","pingInterval":-1})", R"({"sid":"a","pingTimeout":"20"})",
        R"({"sid":"a","upgrades":"ws"})", R"({"sid":"a","maxPayload":1.5})"}) {
    EXPECT_THROW(parse_open_handshake(text), PacketError) << "open: " << text;
  }
}

TEST(SocketPacketTest, DecodesEveryPart) {
  struct Case {
    std::string text;
    SocketPacket expected;
  };
  // The expected fields are type, namespace, id, attachment count and data. Digits after the type
  // are the id, so 212["ev"] is type 2 with id 12, and 30["ok"] is type 3 with id 0, which differs
  // from having no id. Digits followed by '-' are the attachment count instead.
  const std::vector<Case> cases = {
      {"0", {SocketPacketType::connect, "/", std::nullopt, 0, nullptr}},
      {R"(0{"sid":"x"})", {SocketPacketType::connect, "/", std::nullopt, 0, json{{"sid", "x"}}}},
      {R"(4{"message":"no"})",
       {SocketPacketType::connect_error, "/", std::nullopt, 0, json{{"message", "no"}}}},
      {"1", {SocketPacketType::disconnect, "/", std::nullopt, 0, nullptr}},
      {R"(2["ev","1",{"a":[1,2]},"offset"])",
       {SocketPacketType::event, "/", std::nullopt, 0,
        json::array({"ev", "1", json{{"a", {1, 2}}}, "offset"})}},
      {R"(212["ev"])", {SocketPacketType::event, "/", 12, 0, json::array({"ev"})}},
      {R"(2/admin,7["ev",null])",
       {SocketPacketType::event, "/admin", 7, 0, json::array({"ev", nullptr})}},
      {R"(30["ok"])", {SocketPacketType::ack, "/", 0, 0, json::array({"ok"})}},
      {R"(51-["ev",{"_placeholder":true,"num":0}])",
       {SocketPacketType::binary_event, "/", std::nullopt, 1,
        json::array({"ev", json{{"_placeholder", true}, {"num", 0}}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = decode_socket_packet(c.text);
    EXPECT_EQ(decoded, c.expected);
    // The text comes back unchanged only because each case is already in the encoder's form: no
    // spaces, the root namespace left out, and object keys in the sorted order nlohmann::json
    // keeps.
    EXPECT_EQ(encode_socket_packet(decoded), c.text);
  }
}

TEST(SocketPacketTest, MalformedPacketsAreErrors) {
  // A decoder that recursed once per bracket could run out of stack here, which no EXPECT_THROW
  // would catch.
  const std::string deep(100000, '[');
  for (const std::string& text : {
           std::string(),
           std::string("9"),
           std::string("x"),
           std::string("2"),                              // event without payload
           std::string("2{}"),                            // event payload not an array
           std::string("2[]"),                            // no event name
           std::string("2[1,2]"),                         // event name not a string
           std::string("2[\"ev\""),                       // truncated JSON
           std::string("2[\"ev\"]junk"),                  // trailing junk
           std::string("2/admin[\"ev\"]"),                // namespace without comma
           std::string("5[\"ev\"]"),                      // binary without attachment count
           std::string("51[\"ev\"]"),                     // attachment count without '-'
           std::string("3[\"ok\"]"),                      // ack without id
           std::string("2123456789012345678901[\"e\"]"),  // ack id overflow
           "2" + deep,
       }) {
    EXPECT_THROW(decode_socket_packet(text), PacketError) << "packet: " << text.substr(0, 40);
  }
}

// The events path: an event's arguments may nest as deep as the service
// likes up to the limit; one level beyond, and the packet is refused before
// anything walks or copies it.
TEST(SocketPacketTest, EventsNestedBeyondTheLimitAreRefused) {
  const auto event_of_depth = [](std::size_t depth) {
    // The payload array is one level; the third element brings the rest.
    const std::size_t inner = depth - 2;
    return R"(2["transactionConfirmed","transactionConfirmation.t1",)" + std::string(inner, '[') +
           R"({"tid":"t1"})" + std::string(inner, ']') + "]";
  };
  // 64 is the deepest event taken and 65 the first refused; the larger depths show that the
  // refusal also holds far beyond the limit.
  const struct {
    std::size_t depth;
    bool taken;
  } cases[] = {{3, true}, {64, true}, {65, false}, {1'000, false}, {200'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string text = event_of_depth(c.depth);
    if (!c.taken) {
      EXPECT_THROW(decode_socket_packet(text), PacketError);
      continue;
    }
    SocketPacket packet = decode_socket_packet(text);
    const auto [name, args] = take_event(packet);
    EXPECT_EQ(name, "transactionConfirmed");
    ASSERT_TRUE(args.is_array());
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "transactionConfirmation.t1");
    // The name is gone from args, so the nested part has moved from index 2 to index 1. At depth
    // 64 the walk goes down 62 arrays to reach the object.
    const json* inner = &args[1];
    for (std::size_t level = 0; level < c.depth - 2; ++level)
      inner = &inner->at(0);
    EXPECT_EQ(*inner, (json{{"tid", "t1"}}));
  }
  const std::string deep_open = R"({"sid":"a","x":)" + std::string(200'000, '[') + "]}";
  EXPECT_THROW(parse_open_handshake(deep_open), PacketError);
}

TEST(SocketPacketTest, TakeEventMovesNameAndArgumentsOut) {
  SocketPacket packet = decode_socket_packet(R"(2["ev",1,{"a":"b"}])");
  const auto [name, args] = take_event(packet);
  EXPECT_EQ(name, "ev");
  EXPECT_EQ(args, json::array({1, json{{"a", "b"}}}));
  EXPECT_TRUE(packet.data.is_null());
  // An event with a name alone gives an empty array, not null, so handlers can index and count
  // arguments without a special case.
  SocketPacket bare = decode_socket_packet(R"(2["ev"])");
  EXPECT_EQ(take_event(bare).args, json::array());
  SocketPacket ack = decode_socket_packet(R"(31["ok"])");
  EXPECT_THROW(take_event(ack), PacketError);
}

TEST(SocketPacketTest, EventEncodingEscapesControlCharacters) {
  const auto text = encode_socket_packet(
      make_event("subscribe", json::array({json{{"channel", std::string("a\x1e"
                                                                        "b\n")}}})));
  EXPECT_EQ(text, R"(2["subscribe",{"channel":"a\u001eb\n"}])");
  EXPECT_EQ(text.find('\x1e'), std::string::npos);
}

TEST(SocketPacketTest, UnencodableArgumentsAreErrors) {
  // The bytes are not valid UTF-8, which the JSON library refuses to write; that failure must
  // surface as PacketError too. Below, make_event itself refuses arguments that are not an array.
  EXPECT_THROW(encode_socket_packet(make_event("ev", json::array({std::string("\xff\xfe")}))),
               PacketError);
  EXPECT_THROW(make_event("ev", json{{"not", "an array"}}), PacketError);
}

}  // namespace
}  // namespace zolmar::platform::socketio
