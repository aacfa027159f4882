#include "websocket/ws_extensions.h"

#include <algorithm>

#include "base/exceptions.h"
#include "websocket/ws_exception.h"
#include "websocket/ws_frame.h"

namespace wpk {

namespace {

void CheckWindowBits(int aValue) {
  if (aValue < kwsMinWindowBits || aValue > kwsMaxWindowBits)
    throw EwpkException("Invalid Value for WindowBits " + std::to_string(aValue));
}

// zlib's level for permessage-deflate: fast, most of the gain on text.
constexpr int kPMDLevel = 1;
// deflate-frame compresses with zlib's default level and a small memory level.
constexpr int kFrameLevel = -1;
constexpr int kFrameMemLevel = 1;

}  // namespace

// ---- TwpkWSExtension_Base ----

void TwpkWSExtension_Base::Assign(const TwpkWSExtension_Base& aSource) {
  if (&aSource == this) return;
  FMode = aSource.FMode;
  FEnabled = aSource.FEnabled;
}

std::string TwpkWSExtension_Base::GetHeaderExtension() const {
  return "Sec-WebSocket-Extensions: " + OfferText();
}

void TwpkWSExtension_Base::DecodeHeader(uint8_t aByte) {
  FMessageCompressed = (aByte & kwsRsv1) != 0;
}

void TwpkWSExtension_Base::Deactivate() {
  FActive = false;
  FMessageCompressed = false;
}

// ---- TwpkWSExtension_DeflateFrame ----

void TwpkWSExtension_DeflateFrame::Assign(const TwpkWSExtension_Base& aSource) {
  TwpkWSExtension_Base::Assign(aSource);
  if (const auto* source = dynamic_cast<const TwpkWSExtension_DeflateFrame*>(&aSource))
    FWindowBits = source->FWindowBits;
}

void TwpkWSExtension_DeflateFrame::SetWindowBits(int aValue) {
  CheckWindowBits(aValue);
  FWindowBits = aValue;
}

void TwpkWSExtension_DeflateFrame::Activate(const TwpkWSExtensionItem& aAnswer) {
  Deactivate();
  FSendWindowBits = FWindowBits;
  FSendContextTakeover = true;
  for (const auto& [name, value] : aAnswer.Params) {
    if (name == "no_context_takeover") {
      FSendContextTakeover = false;
    } else if (name == "max_window_bits") {
      const bool digits = !value.empty() && value.size() <= 2 &&
                          std::all_of(value.begin(), value.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
      const int bits = digits ? std::stoi(value) : -1;
      if (bits < kwsMinWindowBits || bits > kwsMaxWindowBits)
        throw TwpkWSException(
            "Handshake Error: x-webkit-deflate-frame parameter max_window_bits must be 8 to 15, "
            "not \"" + value + "\"");
      if (bits < kwsMinDeflateWindowBits)
        throw TwpkWSException(
            "Handshake Error: x-webkit-deflate-frame max_window_bits=8 cannot be met: the "
            "compressor needs a window of at least 9 bits");
      FSendWindowBits = std::min(FSendWindowBits, bits);
    }
    // Other parameters concern the server's own compression.
  }
  FActive = true;
}

void TwpkWSExtension_DeflateFrame::Deactivate() {
  TwpkWSExtension_Base::Deactivate();
  FDeflater.reset();
  FInflater.reset();
}

void TwpkWSExtension_DeflateFrame::Compress(const uint8_t* aData, size_t aCount, TBytes& aOut) {
  if (!FDeflater)
    FDeflater = std::make_unique<TwpkWSDeflater>(FSendWindowBits, kFrameMemLevel, kFrameLevel,
                                                 FSendContextTakeover);
  FDeflater->Compress(aData, aCount, aOut);
}

void TwpkWSExtension_DeflateFrame::Decompress(const uint8_t* aData, size_t aCount, TBytes& aOut,
                                              int64_t aLimit) {
  // The peer's window is not announced: the largest one decodes any.
  if (!FInflater) FInflater = std::make_unique<TwpkWSInflater>(kwsMaxWindowBits, true);
  FInflater->Decompress(aData, aCount, aOut, aLimit);
}

// ---- TwpkWSExtension_PerMessage_Deflate ----

void TwpkWSExtension_PerMessage_Deflate::Assign(const TwpkWSExtension_Base& aSource) {
  TwpkWSExtension_Base::Assign(aSource);
  if (const auto* source = dynamic_cast<const TwpkWSExtension_PerMessage_Deflate*>(&aSource)) {
    FClientMaxWindowBits = source->FClientMaxWindowBits;
    FClientNoContextTakeOver = source->FClientNoContextTakeOver;
    FServerMaxWindowBits = source->FServerMaxWindowBits;
    FServerNoContextTakeOver = source->FServerNoContextTakeOver;
    FMemLevel = source->FMemLevel;
  }
}

void TwpkWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int aValue) {
  CheckWindowBits(aValue);
  FClientMaxWindowBits = aValue;
}

void TwpkWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int aValue) {
  CheckWindowBits(aValue);
  FServerMaxWindowBits = aValue;
}

void TwpkWSExtension_PerMessage_Deflate::SetMemLevel(int aValue) {
  if (aValue < 1 || aValue > 9)
    throw EwpkException("Invalid Value for MemLevel " + std::to_string(aValue));
  FMemLevel = aValue;
}

TwpkPMDOffer TwpkWSExtension_PerMessage_Deflate::Offer() const {
  TwpkPMDOffer offer;
  offer.ClientMaxWindowBits = FClientMaxWindowBits;
  offer.ClientNoContextTakeover = FClientNoContextTakeOver;
  offer.ServerMaxWindowBits = FServerMaxWindowBits;
  offer.ServerNoContextTakeover = FServerNoContextTakeOver;
  return offer;
}

std::string TwpkWSExtension_PerMessage_Deflate::OfferText() const {
  return wpkPMDOfferText(Offer());
}

void TwpkWSExtension_PerMessage_Deflate::Activate(const TwpkPMDAgreement& aAgreement) {
  Deactivate();
  FAgreement = aAgreement;
  FActive = true;
}

void TwpkWSExtension_PerMessage_Deflate::Deactivate() {
  TwpkWSExtension_Base::Deactivate();
  FDeflater.reset();
  FInflater.reset();
}

void TwpkWSExtension_PerMessage_Deflate::Compress(const uint8_t* aData, size_t aCount,
                                                  TBytes& aOut) {
  if (!FDeflater) {
    const bool server = FMode == appServer;
    const int bits = server ? FAgreement.ServerWindowBits : FAgreement.ClientWindowBits;
    const bool reset =
        server ? FAgreement.ServerNoContextTakeover : FAgreement.ClientNoContextTakeover;
    FDeflater = std::make_unique<TwpkWSDeflater>(bits, FMemLevel, kPMDLevel, !reset);
  }
  FDeflater->Compress(aData, aCount, aOut);
}

void TwpkWSExtension_PerMessage_Deflate::Decompress(const uint8_t* aData, size_t aCount,
                                                    TBytes& aOut, int64_t aLimit) {
  if (!FInflater) {
    const bool server = FMode == appServer;
    const int bits = server ? FAgreement.ClientWindowBits : FAgreement.ServerWindowBits;
    const bool reset =
        server ? FAgreement.ClientNoContextTakeover : FAgreement.ServerNoContextTakeover;
    FInflater = std::make_unique<TwpkWSInflater>(bits, !reset);
  }
  FInflater->Decompress(aData, aCount, aOut, aLimit);
}

// ---- TwpkWSExtensions ----

TwpkWSExtensions::TwpkWSExtensions()
    : FDeflateFrame(std::make_unique<TwpkWSExtension_DeflateFrame>()),
      FPerMessage_Deflate(std::make_unique<TwpkWSExtension_PerMessage_Deflate>()) {}

TwpkWSExtensions::~TwpkWSExtensions() = default;

void TwpkWSExtensions::Assign(const TwpkWSExtensions& aSource) {
  if (&aSource == this) return;
  SetMode(aSource.Mode());
  FDeflateFrame->Assign(*aSource.FDeflateFrame);
  FPerMessage_Deflate->Assign(*aSource.FPerMessage_Deflate);
}

void TwpkWSExtensions::SetMode(TwsApplicationMode aValue) {
  FMode = aValue;
  FDeflateFrame->SetMode(aValue);
  FPerMessage_Deflate->SetMode(aValue);
}

TwpkStringList TwpkWSExtensions::List() const {
  TwpkStringList list;
  if (FPerMessage_Deflate->Active()) list.Add(FPerMessage_Deflate->GetName());
  if (FDeflateFrame->Active()) list.Add(FDeflateFrame->GetName());
  return list;
}

bool TwpkWSExtensions::Compression() const { return ActiveExtension() != nullptr; }

TwpkWSExtension_Base* TwpkWSExtensions::ActiveExtension() const {
  if (FPerMessage_Deflate->Active()) return FPerMessage_Deflate.get();
  if (FDeflateFrame->Active()) return FDeflateFrame.get();
  return nullptr;
}

void TwpkWSExtensions::WriteHeader(TwpkStringList& aHeader) {
  if (FMode == appClient) {
    if (FPerMessage_Deflate->Enabled()) aHeader.Add(FPerMessage_Deflate->GetHeaderExtension());
    if (FDeflateFrame->Enabled()) aHeader.Add(FDeflateFrame->GetHeaderExtension());
  } else {
    if (FPerMessage_Deflate->Active()) aHeader.Add(FPerMessage_Deflate->GetHeaderExtension());
    if (FDeflateFrame->Active()) aHeader.Add(FDeflateFrame->GetHeaderExtension());
  }
}

void TwpkWSExtensions::DecodeExtensions(const std::string& aExtensions) {
  FPerMessage_Deflate->Deactivate();
  FDeflateFrame->Deactivate();
  FExtensionNegotiated = false;
  try {
    for (const TwpkWSExtensionItem& item : wpkParseExtensionsHeader(aExtensions)) {
      const bool pmd = item.Name == FPerMessage_Deflate->GetName();
      const bool frame = item.Name == FDeflateFrame->GetName();
      if ((pmd && !FPerMessage_Deflate->Enabled()) || (frame && !FDeflateFrame->Enabled()) ||
          (!pmd && !frame))
        throw TwpkWSException("Handshake Error: the server answered with the extension \"" +
                              item.Name + "\", which was not offered");
      if (Compression())
        throw TwpkWSException(
            "Handshake Error: the server answered with more than one compression extension");
      if (pmd) FPerMessage_Deflate->Activate(wpkPMDAcceptAnswer(FPerMessage_Deflate->Offer(), item));
      else FDeflateFrame->Activate(item);
    }
  } catch (...) {
    FPerMessage_Deflate->Deactivate();
    FDeflateFrame->Deactivate();
    throw;
  }
  FExtensionNegotiated = Compression();
}

void TwpkWSExtensions::DecodeHeader(uint8_t aByte) {
  if (auto* extension = ActiveExtension()) extension->DecodeHeader(aByte);
}

void TwpkWSExtensions::EncodeHeader(uint8_t& aByte) {
  if (Compression()) aByte |= kwsRsv1;
}

bool TwpkWSExtensions::MessageCompressed() const {
  const auto* extension = ActiveExtension();
  return extension && extension->MessageCompressed();
}

void TwpkWSExtensions::CompressBytes(const uint8_t* aData, size_t aCount, TBytes& aOut) {
  auto* extension = ActiveExtension();
  if (!extension) {
    aOut.assign(aData, aData + aCount);
    return;
  }
  extension->Compress(aData, aCount, aOut);
}

void TwpkWSExtensions::ReadBytes(TBytes& aMessage) {
  auto* extension = ActiveExtension();
  if (!extension || !extension->MessageCompressed()) return;
  TBytes out;
  extension->Decompress(aMessage.data(), aMessage.size(), out, FMaxInflateSize);
  aMessage.swap(out);
}

void TwpkWSExtensions::WriteStream(TwpkMemoryStream& aStream) {
  if (!Compression()) return;
  TBytes out;
  CompressBytes(aStream.Memory(), static_cast<size_t>(aStream.Size()), out);
  aStream.SetSize(0);
  aStream.Write(out.data(), static_cast<int64_t>(out.size()));
  aStream.SetPosition(0);
}

void TwpkWSExtensions::ReadStream(TwpkMemoryStream& aStream) {
  auto* extension = ActiveExtension();
  if (!extension || !extension->MessageCompressed()) return;
  TBytes out;
  extension->Decompress(aStream.Memory(), static_cast<size_t>(aStream.Size()), out,
                        FMaxInflateSize);
  aStream.SetSize(0);
  aStream.Write(out.data(), static_cast<int64_t>(out.size()));
  aStream.SetPosition(0);
}

}  // namespace wpk
