# Turns the page's script and style into C++ string constants for html.cpp:
#   cmake -DOUT=page.inc -DSOURCES="page.css;page.js" -P embed.cmake
# Each FILE.EXT becomes kPageEXT; a raw string's length is limited, so the text is
# cut into pieces that the compiler joins.
set(text "// Generated from the page's sources at build time.\n")
foreach(source IN LISTS SOURCES)
  get_filename_component(ext ${source} EXT)
  string(SUBSTRING ${ext} 1 -1 ext)
  file(READ ${source} content)
  if(content MATCHES "\\)page\"" OR content MATCHES "</script")
    message(FATAL_ERROR "${source}: holds text that the page cannot carry")
  endif()
  string(LENGTH "${content}" length)
  string(APPEND text "inline constexpr const char kPage_${ext}[] =\n")
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${content}" ${at} 8000 piece)
    string(APPEND text "R\"page(${piece})page\"\n")
    math(EXPR at "${at} + 8000")
  endwhile()
  string(APPEND text ";\n")
endforeach()
file(WRITE ${OUT}.new "${text}")
file(RENAME ${OUT}.new ${OUT})
