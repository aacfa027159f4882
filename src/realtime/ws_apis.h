// API components placed by applications.
#pragma once

#include "realtime/ws_api_openai.h"

namespace wpk {

// The realtime speech API component as applications use it.
class TwpkWSAPI_OpenAI : public TwpkWS_API_OpenAI {
public:
  TwpkWSAPI_OpenAI() = default;
  // Cut off the recorder's and the client's callbacks before this object
  // starts to go.
  ~TwpkWSAPI_OpenAI() override { DetachCallbacks(); }
};

}  // namespace wpk
