# ZAVO_SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# ZAVO_SANITIZE=thread with ThreadSanitizer.
if(ZAVO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZAVO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZAVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZAVO_SANITIZE must be empty, 'address' or 'thread'")
endif()
