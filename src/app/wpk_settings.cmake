# wpk_settings: the settings file of the programs (INI reader and writer, and
# where the file lies).  Free of Qt, so that command-line tools share the
# window's settings; included by src/app and by the tools that need it.
include_guard(GLOBAL)
add_library(wpk_settings STATIC ${CMAKE_SOURCE_DIR}/src/app/ini_file.cpp
                                ${CMAKE_SOURCE_DIR}/src/app/settings_path.cpp)
target_include_directories(wpk_settings PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(wpk_settings PUBLIC wpk_base)
