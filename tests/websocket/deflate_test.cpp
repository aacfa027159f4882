// Compression extensions: the raw-deflate codec (RFC 7692 example bytes,
// round trips with and without context takeover, the output bound, corrupt
// input), the offer text and the checks of the server's answer, the
// extension container, and the frame reader and writer with an active
// extension (RSV1 rules, fragmented compressed messages, 1009 and 1007).
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <thread>

#include "base/exceptions.h"
#include "support/memory_connection.h"
#include "websocket/ws_deflate.h"
#include "websocket/ws_exception.h"
#include "websocket/ws_extensions.h"

using namespace wpk;
using namespace wpktest;

namespace {

std::string Str(const TBytes& aBytes) { return std::string(aBytes.begin(), aBytes.end()); }

TBytes Inflate(TwpkWSInflater& aInflater, const TBytes& aData, int64_t aLimit = 1 << 30) {
  TBytes out;
  aInflater.Decompress(aData.data(), aData.size(), out, aLimit);
  return out;
}

TBytes Deflate(TwpkWSDeflater& aDeflater, const std::string& aText) {
  TBytes out;
  aDeflater.Compress(reinterpret_cast<const uint8_t*>(aText.data()), aText.size(), out);
  return out;
}

// Text that compresses (repeated words) or barely (pseudo-random bytes).
std::string Sample(size_t aSize, bool aCompressible, unsigned aSeed = 1) {
  std::string s;
  s.reserve(aSize);
  std::mt19937 rng(aSeed);
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "{\"type\":\"x\"} "};
  while (s.size() < aSize) {
    if (aCompressible) s += words[rng() % 5];
    else s += static_cast<char>(rng() & 0xFF);
  }
  s.resize(aSize);
  return s;
}

// Raw deflate of aCount zero bytes, compressed as a peer would send them.
TBytes ZerosCompressed(size_t aCount) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  TBytes zeros(1 << 20, 0), out;
  TBytes buffer(1 << 16);
  size_t left = aCount;
  for (;;) {
    const size_t n = std::min(left, zeros.size());
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(n);
    left -= n;
    const int flush = left == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
    } while (z.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&z);
  out.resize(out.size() - 4);  // the 00 00 FF FF tail
  return out;
}

}  // namespace

// ---- codec ----

TEST(DeflateCodec, RfcExamplesDecodeToHello) {
  struct TCase {
    const char* Name;
    TBytes Payload;
  };
  const std::vector<TCase> cases = {
      {"one compressed block", {0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}},
      {"no compression (stored block)",
       {0x00, 0x05, 0x00, 0xfa, 0xff, 0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x00}},
      {"BFINAL set", {0xf3, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x00}},
      {"two blocks",
       {0xf2, 0x48, 0x05, 0x00, 0x00, 0x00, 0xff, 0xff, 0xca, 0xc9, 0xc9, 0x07, 0x00}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (bool takeover : {true, false}) {
      TwpkWSInflater inflater(15, takeover);
      // Twice: the stream stays usable after each message (also after BFINAL).
      EXPECT_EQ(Str(Inflate(inflater, c.Payload)), "Hello");
      EXPECT_EQ(Str(Inflate(inflater, c.Payload)), "Hello");
    }
  }
}

TEST(DeflateCodec, HelloCompressesToTheRfcBytesAndSharesTheWindow) {
  TwpkWSDeflater deflater(15, 9, 1, true);
  const TBytes first = Deflate(deflater, "Hello");
  EXPECT_EQ(first, (TBytes{0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}));
  // The second "Hello" refers back to the first one.
  const TBytes second = Deflate(deflater, "Hello");
  EXPECT_EQ(second, (TBytes{0xf2, 0x00, 0x11, 0x00, 0x00}));

  TwpkWSInflater inflater(15, true);
  EXPECT_EQ(Str(Inflate(inflater, first)), "Hello");
  EXPECT_EQ(Str(Inflate(inflater, second)), "Hello");
  // Without the shared window the second payload cannot be decoded.
  TwpkWSInflater fresh(15, false);
  EXPECT_EQ(Str(Inflate(fresh, first)), "Hello");
  EXPECT_THROW(Inflate(fresh, second), TwpkWSException);
}

TEST(DeflateCodec, EmptyMessageIsOneByteAndDecodesEmpty) {
  TwpkWSDeflater deflater(15, 9, 1, true);
  const TBytes empty = Deflate(deflater, "");
  EXPECT_EQ(empty, (TBytes{0x00}));
  TwpkWSInflater inflater(15, true);
  EXPECT_TRUE(Inflate(inflater, empty).empty());
  EXPECT_TRUE(Inflate(inflater, TBytes{}).empty());
  // And the stream goes on after it.
  EXPECT_EQ(Str(Inflate(inflater, Deflate(deflater, "after"))), "after");
}

TEST(DeflateCodec, RoundTripsWithAndWithoutContextTakeover) {
  struct TCase {
    int Bits;
    bool Takeover;
    size_t Size;
    bool Compressible;
  };
  std::vector<TCase> cases;
  for (int bits : {8, 9, 12, 15})
    for (bool takeover : {true, false})
      for (size_t size : {size_t(1), size_t(100), size_t(70000), size_t(1) << 20})
        for (bool compressible : {true, false}) cases.push_back({bits, takeover, size, compressible});
  for (const TCase& c : cases) {
    SCOPED_TRACE("bits " + std::to_string(c.Bits) + (c.Takeover ? " takeover" : " reset") +
                 ", size " + std::to_string(c.Size) + (c.Compressible ? " text" : " random"));
    TwpkWSDeflater deflater(c.Bits, 8, 1, c.Takeover);
    EXPECT_EQ(deflater.WindowBits(), c.Bits < 9 ? 9 : c.Bits);
    TwpkWSInflater inflater(c.Bits, c.Takeover);
    for (unsigned seed = 1; seed <= 3; ++seed) {
      const std::string message = Sample(c.Size, c.Compressible, seed);
      const TBytes packed = Deflate(deflater, message);
      ASSERT_GE(packed.size(), 1u);
      if (packed.size() >= 4) {
        EXPECT_NE(TBytes(packed.end() - 4, packed.end()), (TBytes{0, 0, 0xff, 0xff}));
      }
      EXPECT_EQ(Str(Inflate(inflater, packed)), message);
    }
  }
}

TEST(DeflateCodec, TakeoverShortensARepeatedMessageAndResetKeepsItEqual) {
  const std::string message = Sample(2000, false, 7);  // not compressible on its own
  TwpkWSDeflater keep(15, 9, 1, true), reset(15, 9, 1, false);
  const TBytes k1 = Deflate(keep, message), k2 = Deflate(keep, message);
  EXPECT_LT(k2.size(), k1.size() / 10);
  const TBytes r1 = Deflate(reset, message), r2 = Deflate(reset, message);
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(r1, k1);
}

TEST(DeflateCodec, OutputBoundIsEnforcedWithoutGoingPastIt) {
  const size_t size = 3 * 1024 * 1024 + 17;
  const TBytes packed = ZerosCompressed(size);
  struct TCase {
    int64_t Limit;
    bool Fits;
  };
  for (const TCase& c : std::vector<TCase>{{int64_t(size), true},
                                          {int64_t(size) + 1, true},
                                          {int64_t(size) - 1, false},
                                          {1, false},
                                          {64 * 1024, false}}) {
    SCOPED_TRACE("limit " + std::to_string(c.Limit));
    TwpkWSInflater inflater(15, true);
    TBytes out;
    if (c.Fits) {
      inflater.Decompress(packed.data(), packed.size(), out, c.Limit);
      EXPECT_EQ(out.size(), size);
      EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<long>(size));
    } else {
      EXPECT_THROW(inflater.Decompress(packed.data(), packed.size(), out, c.Limit),
                   TwpkWSMessageTooBigException);
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(DeflateCodec, CorruptInputIsRefused) {
  struct TCase {
    const char* Name;
    TBytes Payload;
  };
  const std::vector<TCase> cases = {
      {"reserved block type 3", {0xff, 0xff, 0xff}},
      {"stored length does not match its complement", {0x00, 0x05, 0x00, 0x00, 0x00, 'H'}},
      {"distance too far back", {0x02, 0x82, 0x00, 0x00}},  // a match with nothing before it
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TwpkWSInflater inflater(15, true);
    try {
      Inflate(inflater, c.Payload);
      ADD_FAILURE() << "no exception";
    } catch (const TwpkWSMessageTooBigException&) {
      ADD_FAILURE() << "reported as too big";
    } catch (const TwpkWSException& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Invalid compressed data: ", 0), 0u) << e.what();
    }
    // Unusable afterwards.
    EXPECT_THROW(Inflate(inflater, TBytes{0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}),
                 TwpkWSException);
  }
}

// ---- negotiation ----

TEST(DeflateNegotiation, OfferTexts) {
  struct TCase {
    TwpkPMDOffer Offer;
    std::string Text;
  };
  const std::vector<TCase> cases = {
      {{}, "permessage-deflate; client_max_window_bits"},
      {{10, false, 15, true},
       "permessage-deflate; client_max_window_bits=10; server_no_context_takeover"},
      {{15, true, 12, false},
       "permessage-deflate; client_max_window_bits; client_no_context_takeover; "
       "server_max_window_bits=12"},
      {{8, true, 8, true},  // a client window of 8 is offered as 9
       "permessage-deflate; client_max_window_bits=9; client_no_context_takeover; "
       "server_max_window_bits=8; server_no_context_takeover"},
  };
  for (const TCase& c : cases) EXPECT_EQ(wpkPMDOfferText(c.Offer), c.Text);
}

TEST(DeflateNegotiation, AcceptedAnswers) {
  struct TCase {
    TwpkPMDOffer Offer;
    std::string Answer;
    TwpkPMDAgreement Expected;  // client bits, client reset, server bits, server reset
  };
  const std::vector<TCase> cases = {
      {{}, "permessage-deflate", {15, false, 15, false}},
      {{}, "permessage-deflate; client_max_window_bits=12", {12, false, 15, false}},
      {{}, "permessage-deflate;client_max_window_bits=\"9\"", {9, false, 15, false}},
      {{}, "permessage-deflate; server_max_window_bits=10", {15, false, 10, false}},
      {{}, "permessage-deflate; server_no_context_takeover", {15, false, 15, true}},
      {{}, "permessage-deflate; client_no_context_takeover", {15, true, 15, false}},
      {{10, false, 15, false}, "permessage-deflate", {10, false, 15, false}},
      {{10, true, 12, true},
       "permessage-deflate; server_max_window_bits=12; server_no_context_takeover; "
       "client_max_window_bits=10",
       {10, true, 12, true}},
      {{15, false, 12, false}, "permessage-deflate; server_max_window_bits=8", {15, false, 8, false}},
      // Asked for, left out of the answer: the server says what it does.
      {{15, false, 11, true}, "permessage-deflate", {15, false, 15, false}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Answer);
    const auto items = wpkParseExtensionsHeader(c.Answer);
    ASSERT_EQ(items.size(), 1u);
    const TwpkPMDAgreement a = wpkPMDAcceptAnswer(c.Offer, items[0]);
    EXPECT_EQ(a.ClientWindowBits, c.Expected.ClientWindowBits);
    EXPECT_EQ(a.ClientNoContextTakeover, c.Expected.ClientNoContextTakeover);
    EXPECT_EQ(a.ServerWindowBits, c.Expected.ServerWindowBits);
    EXPECT_EQ(a.ServerNoContextTakeover, c.Expected.ServerNoContextTakeover);
  }
}

TEST(DeflateNegotiation, RefusedAnswers) {
  struct TCase {
    TwpkPMDOffer Offer;
    std::string Answer;
    std::string Reason;
  };
  const std::vector<TCase> cases = {
      {{}, "permessage-deflate; client_max_window_bits=16", "must be 8 to 15"},
      {{}, "permessage-deflate; client_max_window_bits=7", "must be 8 to 15"},
      {{}, "permessage-deflate; client_max_window_bits=abc", "must be 8 to 15"},
      {{}, "permessage-deflate; client_max_window_bits", "needs a value"},
      {{}, "permessage-deflate; client_max_window_bits=8", "cannot be met"},
      {{10, false, 15, false}, "permessage-deflate; client_max_window_bits=11",
       "larger than the offered 10"},
      {{}, "permessage-deflate; server_max_window_bits", "needs a value"},
      {{}, "permessage-deflate; server_max_window_bits=0", "must be 8 to 15"},
      {{15, false, 10, false}, "permessage-deflate; server_max_window_bits=12",
       "larger than the offered 10"},
      {{}, "permessage-deflate; server_no_context_takeover=1", "must not have a value"},
      {{}, "permessage-deflate; client_no_context_takeover=yes", "must not have a value"},
      {{}, "permessage-deflate; server_no_context_takeover; server_no_context_takeover",
       "is repeated"},
      {{}, "permessage-deflate; serv_max_window_bits=10", "unknown parameter serv_max_window_bits"},
      {{}, "permessage-deflate; x", "unknown parameter x"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Answer);
    const auto items = wpkParseExtensionsHeader(c.Answer);
    ASSERT_EQ(items.size(), 1u);
    try {
      wpkPMDAcceptAnswer(c.Offer, items[0]);
      ADD_FAILURE() << "accepted";
    } catch (const TwpkWSException& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("Handshake Error: permessage-deflate ", 0), 0u) << text;
      EXPECT_NE(text.find(c.Reason), std::string::npos) << text;
    }
  }
}

TEST(DeflateNegotiation, HeaderParsing) {
  const auto items = wpkParseExtensionsHeader(
      " permessage-deflate ; client_max_window_bits = 10 ,x-webkit-deflate-frame, foo; a=\"b,c\"");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Name, "permessage-deflate");
  ASSERT_EQ(items[0].Params.size(), 1u);
  EXPECT_EQ(items[0].Params[0], (std::pair<std::string, std::string>("client_max_window_bits", "10")));
  EXPECT_EQ(items[1].Name, "x-webkit-deflate-frame");
  EXPECT_EQ(items[2].Params[0].second, "b,c");
  EXPECT_TRUE(wpkParseExtensionsHeader("").empty());
  for (const char* bad : {"permessage-deflate; a=\"open", "per message", "permessage-deflate; =1",
                          "permessage-deflate; a="}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(wpkParseExtensionsHeader(bad), TwpkWSException);
  }
}

// ---- extension container ----

TEST(DeflateExtensions, SettingsOfferLinesAndAssign) {
  TwpkWSExtensions e;
  e.SetMode(appClient);
  TwpkStringList lines;
  e.WriteHeader(lines);
  EXPECT_EQ(lines.Count(), 0);

  e.PerMessage_Deflate().SetEnabled(true);
  e.DeflateFrame().SetEnabled(true);
  e.WriteHeader(lines);
  ASSERT_EQ(lines.Count(), 2);
  EXPECT_EQ(lines.Strings(0), "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits");
  EXPECT_EQ(lines.Strings(1), "Sec-WebSocket-Extensions: x-webkit-deflate-frame");

  e.PerMessage_Deflate().SetClientMaxWindowBits(10);
  e.PerMessage_Deflate().SetServerNoContextTakeOver(true);
  EXPECT_EQ(e.PerMessage_Deflate().GetHeaderExtension(),
            "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=10; "
            "server_no_context_takeover");

  // Out-of-range values are refused and the old value stays.
  for (int bad : {7, 16, -1}) {
    try {
      e.PerMessage_Deflate().SetServerMaxWindowBits(bad);
      ADD_FAILURE() << bad;
    } catch (const EwpkException& x) {
      EXPECT_EQ(std::string(x.what()), "Invalid Value for WindowBits " + std::to_string(bad));
    }
    EXPECT_THROW(e.PerMessage_Deflate().SetClientMaxWindowBits(bad), EwpkException);
    EXPECT_THROW(e.DeflateFrame().SetWindowBits(bad), EwpkException);
  }
  EXPECT_EQ(e.PerMessage_Deflate().ClientMaxWindowBits(), 10);
  EXPECT_EQ(e.PerMessage_Deflate().ServerMaxWindowBits(), 15);
  EXPECT_EQ(e.DeflateFrame().WindowBits(), 15);
  EXPECT_THROW(e.PerMessage_Deflate().SetMemLevel(0), EwpkException);
  e.PerMessage_Deflate().SetMemLevel(5);
  e.DeflateFrame().SetWindowBits(11);

  e.DecodeExtensions("permessage-deflate");
  ASSERT_TRUE(e.Compression());
  TwpkWSExtensions copy;
  copy.Assign(e);
  EXPECT_EQ(copy.Mode(), appClient);
  EXPECT_TRUE(copy.PerMessage_Deflate().Enabled());
  EXPECT_EQ(copy.PerMessage_Deflate().ClientMaxWindowBits(), 10);
  EXPECT_TRUE(copy.PerMessage_Deflate().ServerNoContextTakeOver());
  EXPECT_EQ(copy.PerMessage_Deflate().MemLevel(), 5);
  EXPECT_EQ(copy.DeflateFrame().WindowBits(), 11);
  // The agreement belongs to the connection, never to a copy.
  EXPECT_FALSE(copy.Compression());
  EXPECT_FALSE(copy.ExtensionNegotiated());
}

TEST(DeflateExtensions, AnswersActivateOneExtensionOrFail) {
  struct TCase {
    bool OfferPMD, OfferFrame;
    std::string Answer;
    std::string Active;  // "pmd", "frame", "" (none), or "!" + part of the error text
  };
  const std::vector<TCase> cases = {
      {true, false, "", ""},
      {false, false, "", ""},
      {true, false, "permessage-deflate", "pmd"},
      {true, true, "permessage-deflate; client_max_window_bits=12", "pmd"},
      {true, true, "x-webkit-deflate-frame", "frame"},
      {false, true, "x-webkit-deflate-frame; no_context_takeover; max_window_bits=10", "frame"},
      {false, false, "permessage-deflate", "!\"permessage-deflate\", which was not offered"},
      {true, false, "x-webkit-deflate-frame", "!\"x-webkit-deflate-frame\", which was not offered"},
      {true, true, "foo", "!\"foo\", which was not offered"},
      {true, true, "permessage-deflate, x-webkit-deflate-frame", "!more than one"},
      {true, false, "permessage-deflate, permessage-deflate", "!more than one"},
      {true, false, "permessage-deflate; client_max_window_bits=16", "!must be 8 to 15"},
      {false, true, "x-webkit-deflate-frame; max_window_bits=8", "!cannot be met"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Answer + (c.OfferPMD ? " [pmd offered]" : "") +
                 (c.OfferFrame ? " [frame offered]" : ""));
    TwpkWSExtensions e;
    e.SetMode(appClient);
    e.PerMessage_Deflate().SetEnabled(c.OfferPMD);
    e.DeflateFrame().SetEnabled(c.OfferFrame);
    if (!c.Active.empty() && c.Active[0] == '!') {
      try {
        e.DecodeExtensions(c.Answer);
        ADD_FAILURE() << "accepted";
      } catch (const TwpkWSException& x) {
        const std::string text = x.what();
        EXPECT_EQ(text.rfind("Handshake Error: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.Active.substr(1)), std::string::npos) << text;
      }
      EXPECT_FALSE(e.Compression());
      EXPECT_FALSE(e.ExtensionNegotiated());
      continue;
    }
    e.DecodeExtensions(c.Answer);
    EXPECT_EQ(e.PerMessage_Deflate().Active(), c.Active == "pmd");
    EXPECT_EQ(e.DeflateFrame().Active(), c.Active == "frame");
    EXPECT_EQ(e.ExtensionNegotiated(), !c.Active.empty());
    EXPECT_EQ(e.List().Count(), c.Active.empty() ? 0 : 1);
    uint8_t b = 0x81;
    e.EncodeHeader(b);
    EXPECT_EQ(b, c.Active.empty() ? 0x81 : 0xC1);
  }
}

TEST(DeflateExtensions, StreamsRoundTripBetweenClientAndServerModes) {
  for (const char* answer :
       {"permessage-deflate", "permessage-deflate; client_no_context_takeover",
        "permessage-deflate; server_no_context_takeover; server_max_window_bits=9",
        "permessage-deflate; client_max_window_bits=9"}) {
    SCOPED_TRACE(answer);
    TwpkWSExtensions client, server;
    client.SetMode(appClient);
    client.PerMessage_Deflate().SetEnabled(true);
    client.DecodeExtensions(answer);
    // The server side of the same agreement.
    server.SetMode(appServer);
    server.PerMessage_Deflate().Activate(client.PerMessage_Deflate().Agreement());
    for (int i = 0; i < 4; ++i) {
      const std::string text = Sample(5000 + i, true, i);
      TwpkStringStream s(text);
      client.WriteStream(s);
      EXPECT_LT(s.Size(), 5000);
      server.DecodeHeader(0xC1);
      server.ReadStream(s);
      EXPECT_EQ(Str(s.Bytes()), text);
      TBytes back;
      server.CompressBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), back);
      client.DecodeHeader(0xC1);
      client.ReadBytes(back);
      EXPECT_EQ(Str(back), text);
      // RSV1 clear: delivered as received.
      TBytes plain(text.begin(), text.end());
      client.DecodeHeader(0x81);
      client.ReadBytes(plain);
      EXPECT_EQ(Str(plain), text);
    }
  }
}

// ---- frame reader and writer with an active extension ----

namespace {

class DeflateConnection : public ::testing::Test {
protected:
  void SetUp() override {
    TMemoryConnection::MakeClient(C);
    TwpkWSExtensions settings;
    settings.SetMode(appClient);
    settings.PerMessage_Deflate().SetEnabled(true);
    C.SetExtensions(settings);
    C.Extensions().DecodeExtensions("permessage-deflate");
    R.Attach(C);
  }
  // The close code written by the connection (-2: no close frame).
  int WrittenCloseCode() {
    for (const TFrame& f : C.WrittenFrames())
      if (f.OpCode == 8) return CloseCodeOf(f);
    return -2;
  }
  TMemoryConnection C;
  TRecorder R;
};

}  // namespace

TEST_F(DeflateConnection, ReadsCompressedMessagesWithSharedWindow) {
  // RFC 7692: "Hello" compressed, then the same again referring to the first.
  C.FeedAndRead({0xc1, 0x07, 0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}, 1);
  C.FeedAndRead({0xc1, 0x05, 0xf2, 0x00, 0x11, 0x00, 0x00}, 100);
  // Fragmented: RSV1 only on the first frame.
  C.FeedAndRead({0x41, 0x03, 0xf2, 0x48, 0xcd, 0x80, 0x04, 0xc9, 0xc9, 0x07, 0x00}, 3);
  // A ping between the fragments of a compressed message.
  C.FeedAndRead({0x41, 0x03, 0xf2, 0x48, 0xcd, 0x89, 0x01, 'p', 0x80, 0x04, 0xc9, 0xc9, 0x07, 0x00},
                100);
  // RSV1 clear: not compressed.
  C.FeedAndRead(ServerFrame(0x81, "plain"), 100);
  // Binary and empty compressed messages.
  C.FeedAndRead({0xc2, 0x07, 0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}, 100);
  C.FeedAndRead({0xc1, 0x00}, 100);
  C.FeedAndRead({0xc1, 0x01, 0x00}, 100);
  EXPECT_EQ(R.Messages, (std::vector<std::string>{"Hello", "Hello", "Hello", "Hello", "plain", "", ""}));
  ASSERT_EQ(R.Binaries.size(), 1u);
  EXPECT_EQ(Str(R.Binaries[0]), "Hello");
  // The pong is not compressed.
  const auto frames = C.WrittenFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].OpCode, 10);
  EXPECT_EQ(frames[0].Rsv, 0);
  EXPECT_EQ(frames[0].Text(), "p");
  EXPECT_FALSE(C.Disconnected());
}

TEST_F(DeflateConnection, FragmentModesReportTheDecompressedMessage) {
  for (TwsFragmentedMessages mode : {frgOnlyFragmented, frgAll}) {
    SCOPED_TRACE(mode == frgAll ? "all" : "fragmented");
    TMemoryConnection conn;
    TMemoryConnection::MakeClient(conn);
    TwpkWSExtensions settings;
    settings.SetMode(appClient);
    settings.PerMessage_Deflate().SetEnabled(true);
    conn.SetExtensions(settings);
    conn.Extensions().DecodeExtensions("permessage-deflate");
    conn.SetFragmentedMessages(mode);
    TRecorder r;
    r.Attach(conn);
    conn.FeedAndRead({0x41, 0x03, 0xf2, 0x48, 0xcd, 0x80, 0x04, 0xc9, 0xc9, 0x07, 0x00}, 100);
    ASSERT_EQ(r.Fragments.size(), 1u);
    EXPECT_EQ(r.Fragments[0].Data, "Hello");
    EXPECT_EQ(r.Fragments[0].OpCode, opText);
    EXPECT_FALSE(r.Fragments[0].Continuation);
    EXPECT_EQ(r.Messages.size(), mode == frgAll ? 1u : 0u);
  }
}

TEST_F(DeflateConnection, ProtocolErrorsCloseWithTheirCode) {
  struct TCase {
    const char* Name;
    TBytes Wire;
    std::string Text;
    int Code;
  };
  const std::vector<TCase> cases = {
      {"RSV1 on a continuation frame",
       {0x41, 0x03, 0xf2, 0x48, 0xcd, 0xc0, 0x04, 0xc9, 0xc9, 0x07, 0x00},
       "Invalid value of RSV: RSV1 set on a continuation frame", 1002},
      {"RSV1 on a ping", {0xc9, 0x00}, "Invalid value of RSV: a control frame is never compressed",
       1002},
      {"RSV1 on a close", {0xc8, 0x00}, "Invalid value of RSV: a control frame is never compressed",
       1002},
      {"RSV2", {0xa1, 0x00}, "Invalid value of RSV: RSV2 and RSV3 must be 0", 1002},
      {"RSV1 and RSV3", {0xd1, 0x00}, "Invalid value of RSV: RSV2 and RSV3 must be 0", 1002},
      {"corrupt compressed data", {0xc1, 0x03, 0xff, 0xff, 0xff},
       "Error decompressing message: Invalid compressed data: ", 1007},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryConnection conn;
    TMemoryConnection::MakeClient(conn);
    TwpkWSExtensions settings;
    settings.SetMode(appClient);
    settings.PerMessage_Deflate().SetEnabled(true);
    conn.SetExtensions(settings);
    conn.Extensions().DecodeExtensions("permessage-deflate");
    TRecorder r;
    r.Attach(conn);
    try {
      conn.FeedAndRead(c.Wire, 100);
      ADD_FAILURE() << "no exception";
    } catch (const TwpkWSException& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.Text.size()), c.Text);
    }
    EXPECT_TRUE(conn.Disconnected());
    EXPECT_TRUE(r.Messages.empty());
    int code = -2;
    for (const TFrame& f : conn.WrittenFrames())
      if (f.OpCode == 8) code = CloseCodeOf(f);
    EXPECT_EQ(code, c.Code);
  }
}

TEST_F(DeflateConnection, ABombIsRefusedAtMaxMessageSize) {
  C.SetMaxMessageSize(1024 * 1024);
  const TBytes packed = ZerosCompressed(64 * 1024 * 1024);
  ASSERT_LT(packed.size(), 1024u * 1024u);
  const TBytes wire = wpkBuildFrame(0xc2, packed.data(), packed.size());
  try {
    C.FeedAndRead(wire, wire.size());
    ADD_FAILURE() << "no exception";
  } catch (const TwpkWSException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Message too big", 0), 0u) << e.what();
  }
  EXPECT_TRUE(R.Binaries.empty());
  EXPECT_EQ(WrittenCloseCode(), 1009);
  // The same data within the bound is delivered.
  TMemoryConnection ok;
  TMemoryConnection::MakeClient(ok);
  TwpkWSExtensions settings;
  settings.SetMode(appClient);
  settings.PerMessage_Deflate().SetEnabled(true);
  ok.SetExtensions(settings);
  ok.Extensions().DecodeExtensions("permessage-deflate");
  ok.SetMaxMessageSize(64 * 1024 * 1024);
  TRecorder r;
  r.Attach(ok);
  ok.FeedAndRead(wire, wire.size());
  ASSERT_EQ(r.Binaries.size(), 1u);
  EXPECT_EQ(r.Binaries[0].size(), 64u * 1024 * 1024);
}

TEST_F(DeflateConnection, WriterCompressesWithRsv1OnTheFirstFrameOnly) {
  TwpkWSInflater peer(15, true);  // the server's decompressor
  const std::string big = Sample(100000, true, 3);
  C.WriteData("Hello", 0, stmNone);
  C.WriteData("Hello", 0, stmNone);
  C.WriteData(big, 1000, stmNone);  // fragmented: the compressed bytes in frames of 1000
  TwpkBytesStream binary(TBytes(3000, 7));
  C.WriteData(binary, 0, stmNone);
  C.Ping("ping");
  const auto frames = C.WrittenFrames();
  ASSERT_GE(frames.size(), 6u);
  EXPECT_EQ(frames[0].Rsv, kwsRsv1);
  EXPECT_EQ(frames[0].Payload, (TBytes{0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}));
  EXPECT_EQ(Str(Inflate(peer, frames[0].Payload)), "Hello");
  EXPECT_EQ(frames[1].Payload, (TBytes{0xf2, 0x00, 0x11, 0x00, 0x00}));
  EXPECT_EQ(Str(Inflate(peer, frames[1].Payload)), "Hello");
  // The fragmented message.
  size_t i = 2;
  TBytes joined;
  EXPECT_EQ(frames[i].OpCode, 1);
  EXPECT_EQ(frames[i].Rsv, kwsRsv1);
  for (;; ++i) {
    ASSERT_LT(i, frames.size());
    if (i > 2) {
      EXPECT_EQ(frames[i].OpCode, 0);
      EXPECT_EQ(frames[i].Rsv, 0);
    }
    EXPECT_LE(frames[i].Payload.size(), 1000u);
    joined.insert(joined.end(), frames[i].Payload.begin(), frames[i].Payload.end());
    if (frames[i].Fin) break;
  }
  EXPECT_GT(i, 2u);
  EXPECT_EQ(Str(Inflate(peer, joined)), big);
  ++i;
  ASSERT_LT(i + 1, frames.size());
  EXPECT_EQ(frames[i].OpCode, 2);
  EXPECT_EQ(frames[i].Rsv, kwsRsv1);
  EXPECT_EQ(Inflate(peer, frames[i].Payload), TBytes(3000, 7));
  ++i;
  EXPECT_EQ(frames[i].OpCode, 9);
  EXPECT_EQ(frames[i].Rsv, 0);
  EXPECT_EQ(frames[i].Text(), "ping");
  // Streamed messages cannot be compressed as a whole: refused.
  EXPECT_THROW(C.WriteData("part", 0, stmFirst), TwpkWSException);
}

TEST_F(DeflateConnection, ClientNoContextTakeoverSendsEqualPayloads) {
  TMemoryConnection conn;
  TMemoryConnection::MakeClient(conn);
  TwpkWSExtensions settings;
  settings.SetMode(appClient);
  settings.PerMessage_Deflate().SetEnabled(true);
  settings.PerMessage_Deflate().SetClientNoContextTakeOver(true);
  conn.SetExtensions(settings);
  conn.Extensions().DecodeExtensions("permessage-deflate; client_no_context_takeover");
  const std::string text = Sample(3000, true, 9);
  conn.WriteData(text, 0, stmNone);
  conn.WriteData(text, 0, stmNone);
  const auto frames = conn.WrittenFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Payload, frames[1].Payload);
  TwpkWSInflater peer(15, false);
  EXPECT_EQ(Str(Inflate(peer, frames[1].Payload)), text);
}

TEST_F(DeflateConnection, ConcurrentWritersKeepTheSharedWindowInOrder) {
  // Each message is compressed against the ones before it, so the frames must
  // reach the wire in the order they were compressed, whatever the threads do.
  const int kThreads = 4, kMessages = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([this, t] {
      for (int i = 0; i < kMessages; ++i)
        C.WriteData("writer " + std::to_string(t) + " message " + std::to_string(i) + " " +
                        Sample(200 + i, true, static_cast<unsigned>(t)),
                    i % 3 == 0 ? 50 : 0, stmNone);
    });
  for (auto& w : writers) w.join();
  TwpkWSInflater peer(15, true);
  std::vector<int> next(kThreads, 0);
  TBytes message;
  for (const TFrame& f : C.WrittenFrames()) {
    message.insert(message.end(), f.Payload.begin(), f.Payload.end());
    if (!f.Fin) continue;
    const std::string text = Str(Inflate(peer, message));
    message.clear();
    const int t = std::stoi(text.substr(7));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    const int i = next[t]++;
    ASSERT_EQ(text, "writer " + std::to_string(t) + " message " + std::to_string(i) + " " +
                        Sample(200 + i, true, static_cast<unsigned>(t)));
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kMessages);
}

TEST(DeflateExtensions, DeflateFrameFollowsTheServersParameters) {
  struct TCase {
    const char* Answer;
    bool Reset;  // the server asked us not to keep the context
  };
  for (const TCase& c : {TCase{"x-webkit-deflate-frame", false},
                         TCase{"x-webkit-deflate-frame; no_context_takeover", true},
                         TCase{"x-webkit-deflate-frame; max_window_bits=10; no_context_takeover", true}}) {
    SCOPED_TRACE(c.Answer);
    TwpkWSExtensions e;
    e.SetMode(appClient);
    e.DeflateFrame().SetEnabled(true);
    e.DecodeExtensions(c.Answer);
    ASSERT_TRUE(e.DeflateFrame().Active());
    const std::string text = Sample(4000, false, 5);
    TBytes first, second;
    e.CompressBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), first);
    e.CompressBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), second);
    if (c.Reset) EXPECT_EQ(first, second);
    else EXPECT_LT(second.size(), first.size() / 10);
    // The peer's side: one stream over both messages.
    TwpkWSInflater peer(15, true);
    EXPECT_EQ(Str(Inflate(peer, first)), text);
    EXPECT_EQ(Str(Inflate(peer, second)), text);
    // Received messages are inflated with the history kept.
    e.DecodeHeader(0xC1);
    TBytes received = first;
    e.ReadBytes(received);
    EXPECT_EQ(Str(received), text);
  }
}
