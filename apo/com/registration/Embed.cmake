# Writes OUTPUT: a C++ file defining `const char* const <NAME>` for each script in SCRIPTS
# (name=path pairs), so the library carries its registration scripts as resources.
set(text "// Generated from apo/com/registration/*.rgs; edit those.\nnamespace kavo::apo::registration {\n")
foreach(pair IN LISTS SCRIPTS)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  file(READ ${file} content)
  string(APPEND text "extern const char* const ${name};\nconst char* const ${name} = R\"rgs(${content})rgs\";\n")
endforeach()
string(APPEND text "}  // namespace kavo::apo::registration\n")
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
