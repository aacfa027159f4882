// wpkws: a command-line WebSocket client on TwpkWebSocketClient.
//
// Connects to a ws:// or wss:// URL, sends what it is told to, and prints one
// line per event on stdout:
//   #connected                      the handshake was accepted
//   #compression: ...               with --deflate: what the handshake agreed
//   #message: TEXT                  a text message (\n, \r and \ written as \n, \r, \\)
//   #binary: N bytes                a binary message
//   #fragment: OPCODE CONT N bytes  a fragment (OPCODE text|binary, CONT true|false:
//                                   more frames follow)
//   #pong: TEXT                     the pong of --ping arrived
//   #error: TEXT, #exception: TEXT  problems reported by the client
//   #disconnected: CODE             the end of a connection (the peer's close code, 0: none)
//   #reconnecting                   the watchdog (--watchdog) is about to reconnect
// With --quiet only a last line "received N messages, B bytes in T ms" is printed.
//
// Events are delivered with NotifyEvents = neAsynchronous and the built-in main
// loop (wpkRunUntil): every handler runs on the main thread, so the output needs
// no lock, the handlers may send and disconnect freely, and the tool goes the
// same road as the window program does. (neNoSync would run them on the reading
// thread, where a disconnect from a handler is a disconnect from inside the read.)
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/dispatcher.h"
#include "base/streams.h"
#include "client/ws_client.h"
#include "client/ws_proxy.h"
#include "client/ws_client_auth.h"

using namespace wpk;

namespace {

const char* const kUsage = R"(usage: wpkws [options] URL
Connects to URL (ws://host[:port]/path or wss://...) and prints one line per event.
  -t, --text TEXT          send TEXT after connecting (repeatable; sent in order with -b)
  -b, --binary N           send a binary message of N bytes (0, 1, ..., 255, 0, ...)
                           without -t and -b each line of stdin is sent as a text
  -n, --count N            send the -t/-b list N times (default 1)
  -s, --fragment-size N    send messages in frames of at most N bytes
  -f, --fragments MODE     received fragmented messages: buffer (default), fragmented, all
  -u, --validate-utf8      reject received text that is not valid UTF-8
  -c, --clean-disconnect   send a close frame (1000) when disconnecting
  -H, --header LINE        extra handshake header line, e.g. "X-Key: value" (repeatable)
  -o, --origin ORIGIN      Origin of the handshake
  -p, --ping TEXT          after connecting, ping with TEXT and wait up to 5 s for its pong
  -x, --exit-after N       disconnect after N received messages
  -C, --close CODE         end the connection with a close frame carrying CODE
      --deflate            offer permessage-deflate (RFC 7692); after "#connected" a line
                           "#compression: none" or "#compression: permessage-deflate
                           client_max_window_bits=N client_no_context_takeover=0|1
                           server_max_window_bits=N server_no_context_takeover=0|1"
      --deflate-option P   with --deflate: ask for P in the offer, one of
                           client_max_window_bits=N, client_no_context_takeover,
                           server_max_window_bits=N, server_no_context_takeover (N 8..15;
                           a client window of 8 is offered as 9), mem_level=N (1..9)
      --ca FILE            trusted CA certificates (PEM) for wss
      --verify, --no-verify  check the server's certificate (default: check)
      --verify-depth N     deepest accepted chain position (default 9)
  -w, --idle MS            when all is sent, end after MS ms without an event
                           (default: 1000 after the end of stdin, else no limit)
  -T, --timeout MS         end the whole run after MS ms (exit status 3)
      --heartbeat SECONDS  ping the server every SECONDS seconds while connected
      --heartbeat-timeout SECONDS
                           with --heartbeat: drop the connection when a pong does not
                           come back within SECONDS seconds ("HeartBeat Timeout exceeded.")
      --watchdog ATTEMPTS  after a lost connection or a failed connect, reconnect every
                           second, at most ATTEMPTS times in a row (0: no limit); prints
                           "#reconnecting" before each attempt
      --throttle BITS_PER_SECOND
                           limit sending and receiving each to BITS_PER_SECOND bit/s
                           (0: no limit)
      --proxy URL          reach the server through a proxy: http://[user:pass@]host:port
                           (CONNECT), socks4://host:port, socks4a://host:port or
                           socks5://[user:pass@]host:port (user and password
                           percent-encoded); the password is never printed
      --basic USER:PASSWORD
                           authenticate with "Authorization: Basic" (the password may
                           contain ':'; the user name may not)
      --token TOKEN        authenticate with "Authorization: Bearer TOKEN" (after the
                           Basic line when both are given)
                           Credentials are never printed; the request path stays as given.
  -q, --quiet              print only "received N messages, B bytes in T ms"
  -h, --help               this text
The run ends when the peer closes (with --watchdog: when the watchdog gives up),
after --exit-after messages, after --idle, on SIGINT or SIGTERM. Exit status: 0
after an orderly run, 1 when no connection could be opened (also when the watchdog
gave up), 2 for a usage error, 3 when --timeout ended the run.
)";

struct TItem {                 // one message to send
  bool Binary = false;
  std::string Text;
  int64_t Size = 0;
};

struct TConfig {
  std::string URL;
  std::vector<TItem> Items;
  std::vector<std::string> Headers;
  std::string Origin, Ping, CAFile;
  int64_t Count = 1, FragmentSize = 0, ExitAfter = 0, Idle = -1, Timeout = -1;
  int32_t HeartBeat = 0, HeartBeatTimeout = 0, WatchDog = -1;  // -1: no watchdog
  int32_t CloseCode = -1, VerifyDepth = 9;
  int32_t Throttle = -1;  // -1: not throttled
  TwpkWSProxy_Options Proxy;  // not enabled: direct
  // --basic / --token (secrets: never printed, also not in usage errors)
  bool Basic = false, Token = false;
  std::string User, Password, BearerToken;
  TwsFragmentedMessages Fragments = frgOnlyBuffer;
  bool Deflate = false;
  std::vector<std::string> DeflateOptions;
  bool ValidateUTF8 = false, CleanDisconnect = false, Verify = true, Quiet = false;
};

struct TUsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int64_t ToNumber(const std::string& aOption, const std::string& aText, int64_t aMin) {
  size_t used = 0;
  int64_t value = 0;
  try {
    value = std::stoll(aText, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != aText.size() || aText.empty() || value < aMin)
    throw TUsageError(aOption + ": not a number >= " + std::to_string(aMin) + ": " + aText);
  return value;
}

void ApplyDeflateOption(TwpkWSExtension_PerMessage_Deflate& aDeflate, const std::string& aOption);

// Basic and/or Token authentication; the URL variant stays off, so the
// request path is the one of the URL.
TwpkWSAuthenticationClient_Options AuthenticationOf(const TConfig& aConfig) {
  TwpkWSAuthenticationClient_Options auth;
  auth.SetEnabled(aConfig.Basic || aConfig.Token);
  auth.URL().SetEnabled(false);
  auth.Basic().SetEnabled(aConfig.Basic);
  auth.SetUser(aConfig.User);
  auth.SetPassword(aConfig.Password);
  auth.Token().SetEnabled(aConfig.Token);
  auth.Token().SetAuthToken(aConfig.BearerToken);
  return auth;
}

TConfig ParseArgs(int argc, char** argv) {
  TConfig c;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw TUsageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "-t" || a == "--text") {
      c.Items.push_back({false, value(), 0});
    } else if (a == "-b" || a == "--binary") {
      c.Items.push_back({true, {}, ToNumber(a, value(), 0)});
    } else if (a == "-n" || a == "--count") {
      c.Count = ToNumber(a, value(), 1);
    } else if (a == "-s" || a == "--fragment-size") {
      c.FragmentSize = ToNumber(a, value(), 1);
    } else if (a == "-f" || a == "--fragments") {
      const std::string m = value();
      if (m == "buffer") c.Fragments = frgOnlyBuffer;
      else if (m == "fragmented") c.Fragments = frgOnlyFragmented;
      else if (m == "all") c.Fragments = frgAll;
      else throw TUsageError(a + ": buffer, fragmented or all, not " + m);
    } else if (a == "-u" || a == "--validate-utf8") {
      c.ValidateUTF8 = true;
    } else if (a == "-c" || a == "--clean-disconnect") {
      c.CleanDisconnect = true;
    } else if (a == "-H" || a == "--header") {
      c.Headers.push_back(value());
    } else if (a == "-o" || a == "--origin") {
      c.Origin = value();
    } else if (a == "-p" || a == "--ping") {
      c.Ping = value();
      if (c.Ping.empty()) throw TUsageError(a + ": the ping text must not be empty");
    } else if (a == "-x" || a == "--exit-after") {
      c.ExitAfter = ToNumber(a, value(), 1);
    } else if (a == "-C" || a == "--close") {
      c.CloseCode = static_cast<int32_t>(ToNumber(a, value(), 0));
      if (c.CloseCode > 65535) throw TUsageError(a + ": a close code is at most 65535");
    } else if (a == "--deflate") {
      c.Deflate = true;
    } else if (a == "--deflate-option") {
      c.DeflateOptions.push_back(value());
    } else if (a == "--ca") {
      c.CAFile = value();
    } else if (a == "--verify") {
      c.Verify = true;
    } else if (a == "--no-verify") {
      c.Verify = false;
    } else if (a == "--verify-depth") {
      c.VerifyDepth = static_cast<int32_t>(ToNumber(a, value(), 0));
    } else if (a == "-w" || a == "--idle") {
      c.Idle = ToNumber(a, value(), 0);
    } else if (a == "-T" || a == "--timeout") {
      c.Timeout = ToNumber(a, value(), 1);
    } else if (a == "--heartbeat") {
      c.HeartBeat = static_cast<int32_t>(ToNumber(a, value(), 1));
    } else if (a == "--heartbeat-timeout") {
      c.HeartBeatTimeout = static_cast<int32_t>(ToNumber(a, value(), 1));
    } else if (a == "--watchdog") {
      c.WatchDog = static_cast<int32_t>(ToNumber(a, value(), 0));
    } else if (a == "--throttle") {
      const int64_t bits = ToNumber(a, value(), 0);
      if (bits > INT32_MAX) throw TUsageError(a + ": at most " + std::to_string(INT32_MAX));
      c.Throttle = static_cast<int32_t>(bits);
    } else if (a == "--proxy") {
      try {
        wpkParseProxyURL(value(), c.Proxy);
      } catch (const EwpkConvertError& E) {
        throw TUsageError(a + ": " + E.what());
      }
    } else if (a == "--basic") {
      const std::string credentials = value();
      const size_t colon = credentials.find(':');
      if (colon == std::string::npos || colon == 0)
        throw TUsageError(a + " needs USER:PASSWORD");
      c.Basic = true;
      c.User = credentials.substr(0, colon);
      c.Password = credentials.substr(colon + 1);
    } else if (a == "--token") {
      c.BearerToken = value();
      if (c.BearerToken.empty()) throw TUsageError(a + ": the token must not be empty");
      c.Token = true;
    } else if (a == "-q" || a == "--quiet") {
      c.Quiet = true;
    } else if (!a.empty() && a[0] == '-') {
      throw TUsageError("unknown option " + a);
    } else if (c.URL.empty()) {
      c.URL = a;
    } else {
      throw TUsageError("only one URL, not also " + a);
    }
  }
  if (c.URL.empty()) throw TUsageError("no URL");
  if (c.HeartBeatTimeout > 0 && c.HeartBeat == 0)
    throw TUsageError("--heartbeat-timeout needs --heartbeat");
  if (!c.DeflateOptions.empty() && !c.Deflate)
    throw TUsageError("--deflate-option needs --deflate");
  if (c.Basic || c.Token) {
    try {
      wpkCheckAuthenticationHeaders(AuthenticationOf(c));  // its messages hold no secrets
    } catch (const EwpkException& e) {
      throw TUsageError(e.what());
    }
  }
  TwpkWSExtension_PerMessage_Deflate probe;  // usage errors before connecting
  for (const auto& option : c.DeflateOptions) ApplyDeflateOption(probe, option);
  return c;
}

// Applies one --deflate-option to the offer.
void ApplyDeflateOption(TwpkWSExtension_PerMessage_Deflate& aDeflate, const std::string& aOption) {
  const size_t eq = aOption.find('=');
  const std::string name = aOption.substr(0, eq);
  const std::string value = eq == std::string::npos ? std::string() : aOption.substr(eq + 1);
  const std::string option = "--deflate-option";
  auto number = [&](int64_t aMin, int64_t aMax) {
    const int64_t n = ToNumber(option + " " + name, value, aMin);
    if (n > aMax) throw TUsageError(option + " " + name + ": at most " + std::to_string(aMax));
    return static_cast<int>(n);
  };
  if (name == "client_max_window_bits" && eq != std::string::npos) {
    aDeflate.SetClientMaxWindowBits(number(8, 15));
  } else if (name == "server_max_window_bits" && eq != std::string::npos) {
    aDeflate.SetServerMaxWindowBits(number(8, 15));
  } else if (name == "mem_level" && eq != std::string::npos) {
    aDeflate.SetMemLevel(number(1, 9));
  } else if (aOption == "client_no_context_takeover") {
    aDeflate.SetClientNoContextTakeOver(true);
  } else if (aOption == "server_no_context_takeover") {
    aDeflate.SetServerNoContextTakeOver(true);
  } else {
    throw TUsageError(option + ": unknown parameter " + aOption);
  }
}

std::string CompressionLine(TwpkWSConnection& aConnection) {
  const TwpkWSExtensions& e = aConnection.Extensions();
  if (e.PerMessage_Deflate().Active()) {
    const TwpkPMDAgreement& a = e.PerMessage_Deflate().Agreement();
    return "#compression: permessage-deflate client_max_window_bits=" +
           std::to_string(a.ClientWindowBits) +
           " client_no_context_takeover=" + (a.ClientNoContextTakeover ? "1" : "0") +
           " server_max_window_bits=" + std::to_string(a.ServerWindowBits) +
           " server_no_context_takeover=" + (a.ServerNoContextTakeover ? "1" : "0");
  }
  if (e.DeflateFrame().Active()) return "#compression: x-webkit-deflate-frame";
  return "#compression: none";
}

std::string Escaped(const std::string& aText) {
  std::string out;
  out.reserve(aText.size());
  for (char ch : aText) {
    if (ch == '\n') out += "\\n";
    else if (ch == '\r') out += "\\r";
    else if (ch == '\\') out += "\\\\";
    else out += ch;
  }
  return out;
}

std::atomic<bool> gSignalled{false};
extern "C" void OnSignal(int) { gSignalled = true; }

using TClock = std::chrono::steady_clock;
int64_t MsSince(TClock::time_point aStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - aStart).count();
}

// One run of the tool. Everything here is touched on the main thread only.
class TRun {
 public:
  explicit TRun(const TConfig& aConfig) : FConfig(aConfig) {}

  int Execute();

 private:
  void Print(const std::string& aLine) {
    if (FConfig.Quiet) return;
    std::printf("%s\n", aLine.c_str());
    std::fflush(stdout);
  }
  // For the lines of every message: quiet runs do not compose them.
  template <typename TLine>
  void PrintLine(TLine&& aLine) {
    if (!FConfig.Quiet) Print(aLine());
  }
  void Event() {
    FLastEvent = TClock::now();
    ++FEvents;
  }
  void Received(int64_t aBytes) {
    ++FMessages;
    FBytes += aBytes;
    Event();
  }
  void Setup();
  void SendItems();
  void StartStdinReader();
  bool Finished(int& aStatus);
  void Disconnect();

  const TConfig& FConfig;
  std::unique_ptr<TwpkWebSocketClient> FClient;
  TClock::time_point FStart = TClock::now(), FConnectedAt, FLastEvent = TClock::now(), FDownSince;
  bool FConnected = false, FDisconnected = false, FSent = false, FDown = false;
  bool FStdinMode = false;
  std::shared_ptr<std::atomic<bool>> FStdinDone = std::make_shared<std::atomic<bool>>(false);
  int64_t FMessages = 0, FBytes = 0;
  uint64_t FEvents = 0;  // handled so far: the main loop looks again after each batch
  int64_t FReconnects = 0;  // watchdog attempts since the last connect
};

void TRun::Setup() {
  FClient = std::make_unique<TwpkWebSocketClient>();
  TwpkWebSocketClient& c = *FClient;
  c.SetNotifyEvents(neAsynchronous);
  c.SetURL(FConfig.URL);

  TwpkWSOptionsClient options;
  options.Assign(c.Options());
  options.SetCleanDisconnect(FConfig.CleanDisconnect);
  options.SetFragmentedMessages(FConfig.Fragments);
  options.SetOrigin(FConfig.Origin);
  options.SetValidateUTF8(FConfig.ValidateUTF8);
  c.SetOptions(options);

  if (FConfig.Deflate) {
    TwpkWSExtension_PerMessage_Deflate& deflate = c.Extensions().PerMessage_Deflate();
    deflate.SetEnabled(true);
    for (const auto& option : FConfig.DeflateOptions) ApplyDeflateOption(deflate, option);
  }

  TwpkWSTLS_Options tls;
  tls.Assign(c.TLSOptions());
  tls.SetRootCertFile(FConfig.CAFile);
  tls.SetVerifyCertificate(FConfig.Verify);
  tls.SetVerifyDepth(FConfig.VerifyDepth);  // the library's 0 accepts no CA above the server's
  c.SetTLSOptions(tls);

  if (FConfig.Proxy.Enabled()) c.SetProxy(FConfig.Proxy);
  if (FConfig.Throttle >= 0) {
    TwpkWSThrottle throttle;
    throttle.SetEnabled(true);
    throttle.SetBitsPerSec(FConfig.Throttle);
    c.SetThrottle(throttle);
  }

  if (FConfig.Basic || FConfig.Token) c.SetAuthentication(AuthenticationOf(FConfig));

  if (FConfig.HeartBeat > 0) {
    TwpkWSHeartBeat_Options heartBeat;
    heartBeat.SetEnabled(true);
    heartBeat.SetHearBeatType(hbtAlways);
    heartBeat.SetInterval(FConfig.HeartBeat);
    heartBeat.SetTimeout(FConfig.HeartBeatTimeout);
    c.SetHeartBeat(heartBeat);
  }
  if (FConfig.WatchDog >= 0) {
    TwpkWSWatchDogClient_Options watchDog;
    watchDog.SetEnabled(true);
    watchDog.SetInterval(1);
    watchDog.SetAttempts(FConfig.WatchDog);
    c.SetWatchDog(watchDog);
    c.OnBeforeWatchDog = [this](TwpkWSClient*, bool&) {
      ++FReconnects;
      Event();
      Print("#reconnecting");
    };
  }

  c.OnHandshake = [this](auto /*Connection*/, TwpkStringList& Headers) {
    for (const auto& line : FConfig.Headers) Headers.Add(line);
  };
  c.OnConnect = [this](auto Connection) {
    FConnected = true;
    FDisconnected = false;  // a redirect's first connection went before
    FConnectedAt = TClock::now();
    FReconnects = 0;
    Event();
    Print("#connected");
    if (FConfig.Deflate && Connection) Print(CompressionLine(*Connection));
  };
  c.OnMessage = [this](auto /*Connection*/, const std::string& Text) {
    Received(static_cast<int64_t>(Text.size()));
    PrintLine([&] { return "#message: " + Escaped(Text); });
  };
  c.OnBinary = [this](auto /*Connection*/, TwpkMemoryStream& Data) {
    Received(Data.Size());
    PrintLine([&] { return "#binary: " + std::to_string(Data.Size()) + " bytes"; });
  };
  c.OnFragmented = [this](auto /*Connection*/, TwpkMemoryStream& Data, TOpcode OpCode, bool Continuation) {
    // Only in "fragmented" mode is the last fragment the end of a message.
    if (FConfig.Fragments == frgOnlyFragmented && !Continuation) Received(Data.Size());
    Event();
    PrintLine([&] {
      return "#fragment: " + std::string(OpCode == opBinary ? "binary" : "text") +
             (Continuation ? " true " : " false ") + std::to_string(Data.Size()) + " bytes";
    });
  };
  c.OnError = [this](auto /*Connection*/, const std::string& Error) {
    Event();
    Print("#error: " + Escaped(Error));
  };
  c.OnException = [this](auto /*Connection*/, const std::exception& E) {
    Event();
    Print("#exception: " + Escaped(E.what()));
  };
  c.OnDisconnect = [this](auto /*Connection*/, int32_t Code) {
    FDisconnected = true;
    Event();
    Print("#disconnected: " + std::to_string(Code));
  };
}

void TRun::SendItems() {
  TwpkWebSocketClient& c = *FClient;
  if (!FConfig.Ping.empty()) {
    if (c.Ping(5000, FConfig.Ping)) Print("#pong: " + Escaped(FConfig.Ping));
    else Print("#error: no pong for " + Escaped(FConfig.Ping) + " within 5000 ms");
    Event();
  }
  const auto size = static_cast<int32_t>(FConfig.FragmentSize);
  for (int64_t round = 0; round < FConfig.Count; ++round) {
    // Events that came in meanwhile (echoes) are handled as the sending goes
    // on, not held until the end: a long run keeps no backlog of them.
    if (round % 256 == 255) wpkProcessPendingCalls();
    for (const TItem& item : FConfig.Items) {
      if (!c.Active()) return;
      if (item.Binary) {
        TwpkMemoryStream data;
        data.SetSize(item.Size);
        for (int64_t i = 0; i < item.Size; ++i) data.Memory()[i] = static_cast<uint8_t>(i);
        data.SetPosition(0);
        c.WriteData(data, size, stmNone);
      } else {
        c.WriteData(item.Text, size, stmNone);
      }
    }
  }
  Event();
}

// Each stdin line is handed to the main thread, which sends it.
void TRun::StartStdinReader() {
  FStdinMode = true;
  auto done = FStdinDone;
  TwpkWebSocketClient* client = FClient.get();
  const auto size = static_cast<int32_t>(FConfig.FragmentSize);
  const int64_t count = FConfig.Count;
  std::thread([done, client, size, count, this] {
    std::string line;
    while (std::getline(std::cin, line)) {
      wpkQueueMethod([client, line, size, count, this] {
        for (int64_t i = 0; i < count; ++i) client->WriteData(line, size, stmNone);
        Event();
      });
    }
    wpkQueueMethod([done, this] {
      *done = true;
      Event();
    });
  }).detach();
}

// Whether the run is over; aStatus gets the exit status.
bool TRun::Finished(int& aStatus) {
  if (gSignalled) return aStatus = 0, true;
  if (FConfig.Timeout > 0 && MsSince(FStart) >= FConfig.Timeout) return aStatus = 3, true;
  // The watchdog is still trying: the run goes on.
  if (FClient->WatchDogRunning() && !FClient->Active()) {
    FDown = false;
    return false;
  }
  if (!FConnected) {
    // Down before the handshake was accepted: a failed TCP connect reports no
    // disconnect, a refused handshake does, and a redirect reconnects at once.
    if (FClient->Active()) {
      FDown = false;
    } else if (!FDown) {
      FDown = true;
      FDownSince = TClock::now();
    } else if (MsSince(FDownSince) >= (FDisconnected ? 1000 : 300)) {
      return aStatus = 1, true;
    }
    return false;
  }
  // Down for good: after the watchdog gave up, no connection could be opened.
  if (FDisconnected && !FClient->Active()) return aStatus = FReconnects > 0 ? 1 : 0, true;
  if (FConfig.ExitAfter > 0 && FMessages >= FConfig.ExitAfter) return aStatus = 0, true;
  const bool sendingDone = FStdinMode ? FStdinDone->load() : FSent;
  int64_t idle = FConfig.Idle;
  if (idle < 0 && FStdinMode && FConfig.ExitAfter == 0) idle = 1000;
  if (sendingDone && idle >= 0 && MsSince(FLastEvent) >= idle) return aStatus = 0, true;
  return false;
}

void TRun::Disconnect() {
  TwpkWebSocketClient& c = *FClient;
  if (c.Active() && FConfig.CloseCode >= 0) {
    // A close frame with the code; the peer answers by dropping the connection.
    if (auto connection = c.Connection()) connection->Close(FConfig.CloseCode);
    wpkRunUntil([&] { return !c.Active(); }, 2000);
  }
  const bool wasActive = c.Active();
  if (wasActive) c.SetActive(false);
  // Let the disconnect event through before leaving.
  if (wasActive || (FConnected && !FDisconnected)) wpkRunUntil([&] { return FDisconnected; }, 2000);
  wpkProcessPendingCalls();
}

int TRun::Execute() {
  Setup();
  FClient->SetActive(true);  // connects on this thread; failures come as #exception
  int status = 1;
  for (;;) {
    wpkProcessPendingCalls();
    if (FConnected && !FSent && !FDisconnected) {
      FSent = true;
      if (FConfig.Items.empty()) StartStdinReader();
      else SendItems();
    }
    if (Finished(status)) break;
    // Back as soon as events came, so that the run ends right after the
    // message that completes it; the time limits are looked at in between.
    const uint64_t seen = FEvents;
    wpkRunUntil([&] { return gSignalled.load() || FEvents != seen; }, 20);
  }
  Disconnect();
  if (FConfig.Quiet) {
    const int64_t ms = FConnected ? MsSince(FConnectedAt) : 0;
    std::printf("received %lld messages, %lld bytes in %lld ms\n", static_cast<long long>(FMessages),
                static_cast<long long>(FBytes), static_cast<long long>(ms));
  }
  std::fflush(stdout);
  FClient.reset();
  return FConnected || status == 3 ? status : 1;
}

}  // namespace

int main(int argc, char** argv) {
  TConfig config;
  try {
    config = ParseArgs(argc, argv);
  } catch (const TUsageError& e) {
    std::fprintf(stderr, "wpkws: %s\n%s", e.what(), kUsage);
    return 2;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);
  int status = 1;
  bool stdinReader = false;
  try {
    TRun run(config);
    stdinReader = config.Items.empty();
    status = run.Execute();
  } catch (const std::exception& e) {
    std::printf("#exception: %s\n", Escaped(e.what()).c_str());
    status = 1;
  }
  std::fflush(stdout);
  // A stdin reader may still wait for a line: leave without joining it.
  if (stdinReader) std::_Exit(status);
  return status;
}
