# TONDRIK_SANITIZE=ON builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer; any report aborts the process.
option(TONDRIK_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(TONDRIK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
