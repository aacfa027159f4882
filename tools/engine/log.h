// The engine's diagnostic log on stderr (enabled with --log).  Lines never
// carry API keys or audio.
#pragma once

#include <string>

namespace wpk::engine {

void SetLogging(bool enabled);
bool LoggingEnabled();
void LogLine(const std::string& line);

}  // namespace wpk::engine
