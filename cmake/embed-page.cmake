# Turns the page's files into one C++ header of string constants:
#   cmake -DOUTPUT=WebPageSources.h "-DINPUTS=web/page/index.html;web/page/page.js;web/page/page.css"
#     -P embed-page.cmake
# Each file becomes kWebPage<Name><Ext> (index.html -> kWebPageIndexHtml).
# The list of files is the build's (web_page_inputs in CMakeLists.txt).
set(content "// Made by cmake/embed-page.cmake from web/page/: edit those files, not this one.\n#pragma once\n")
foreach(input ${INPUTS})
  get_filename_component(name ${input} NAME_WE)
  get_filename_component(ext ${input} EXT)
  string(SUBSTRING ${name} 0 1 first)
  string(TOUPPER ${first} first)
  string(SUBSTRING ${name} 1 -1 rest)
  string(SUBSTRING ${ext} 1 1 efirst)
  string(TOUPPER ${efirst} efirst)
  string(SUBSTRING ${ext} 2 -1 erest)
  file(READ ${input} text)
  string(FIND "${text}" ")EVPAGE\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${input} holds the raw-string end mark )EVPAGE\"")
  endif()
  string(APPEND content "inline constexpr char kWebPage${first}${rest}${efirst}${erest}[] = R\"EVPAGE(${text})EVPAGE\";\n")
endforeach()
file(WRITE ${OUTPUT}.new "${content}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
