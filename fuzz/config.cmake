# The registry and the text forms are compiled in directly, with a stand-in for util/error.h
# (config_shim/): clang 14 cannot instantiate GCC 12's std::expected for non-trivial types.
zurid_fuzz(config DEPS fmt::fmt nlohmann_json::nlohmann_json)
target_sources(config_fuzz PRIVATE
  ${PROJECT_SOURCE_DIR}/src/config/config.cc
  ${PROJECT_SOURCE_DIR}/src/config/flag_set.cc
  ${PROJECT_SOURCE_DIR}/src/config/value.cc
  ${PROJECT_SOURCE_DIR}/src/util/text_forms.cc)
target_include_directories(config_fuzz BEFORE PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/config_shim ${PROJECT_SOURCE_DIR}/src)
