// API components placed by applications.
#pragma once

#include "realtime/ws_api_openai.h"

namespace wpk {

// The realtime speech API component as applications use it.
class TwpkWSAPI_OpenAI : public TwpkWS_API_OpenAI {};

}  // namespace wpk
