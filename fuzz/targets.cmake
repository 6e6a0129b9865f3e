# The fuzz targets, shared by the libFuzzer build (fuzz/CMakeLists.txt) and the corpus replay
# tests (fuzz/replay/CMakeLists.txt). Target <name> is fuzz/<name>_fuzz.cpp; its seed inputs are
# fuzz/corpus/<name>/ and its dictionary fuzz/dict/<name>.dict.
set(kestrin_fuzz_targets command_line locations_json options_file normalize_locations)
set(kestrin_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
