# Writes a droplet shell's launcher from its template, with the absolute path of the bundle's
# vantrim program in single quotes for the shell.
#   vantrim_write_droplet_launcher(<template> <output> <bundle folder>)
function(vantrim_write_droplet_launcher template output bundle)
  file(READ ${template} _text)
  string(REPLACE "'" "'\\''" _quoted "${bundle}/Contents/bin/vantrim")
  string(REPLACE "@VANTRIM_PROGRAM@" "'${_quoted}'" _text "${_text}")
  file(WRITE ${output} "${_text}")
  file(CHMOD ${output} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
endfunction()
