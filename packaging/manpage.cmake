# Turns one scdoc page into a gzipped roff page:
#   cmake -DSCDOC=... -DGZIP=... -DIN=page.scd -DOUT=page.1.gz -DVERSION=...
#         -DSYSTEMD_UNIT_DIR=... -DDOC_DIR=... -P manpage.cmake
# The values fill the page's @VERSION@, @SYSTEMD_UNIT_DIR@ and @DOC_DIR@.
get_filename_component(roff "${OUT}" NAME_WLE)
get_filename_component(dir "${OUT}" DIRECTORY)
configure_file("${IN}" "${dir}/${roff}.scd" @ONLY)
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${dir}/${roff}.scd" OUTPUT_FILE "${dir}/${roff}"
                ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${dir}/${roff}")
  message(FATAL_ERROR "scdoc ${IN}: ${err}")
endif()
# -n: no name or time stamp inside, so the same page gives the same bytes.
execute_process(COMMAND "${GZIP}" -9nf "${dir}/${roff}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${dir}/${roff} failed")
endif()
