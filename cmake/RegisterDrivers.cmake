# Registering the bundled drivers at installation, after everything else is in place.
#
# Included once from the plug-ins. The install script (dist/install/register-drivers.cmake.in)
# runs the installed zavo-registry, so its rule is deferred to the end of the top-level
# directory, where it follows the installation of every program and plug-in.
include_guard(GLOBAL)

option(ZAVO_REGISTER_DRIVERS "Register the bundled drivers when installing" ON)
# ZAVO_INSTALL_REGISTRY_ROOT, the root they are registered under, is defined with the registry
# reader (platform/CMakeLists.txt), which reads it as the system root.

add_subdirectory(${PROJECT_SOURCE_DIR}/dist ${PROJECT_BINARY_DIR}/dist)

if(ZAVO_REGISTER_DRIVERS)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR}
    CALL install SCRIPT ${PROJECT_BINARY_DIR}/dist/register-drivers.cmake)
endif()
