# cmake -DSRC=<dir> -DDST=<dir> -P copy_assets.cmake: copies the files of SRC into DST (DST is
# created even when SRC does not exist yet).
file(MAKE_DIRECTORY "${DST}")
if(EXISTS "${SRC}")
  file(GLOB entries "${SRC}/*")
  if(entries)
    file(COPY ${entries} DESTINATION "${DST}")
  endif()
endif()
