# Makes the bundle tree from the resource folder: Info.plist into Contents/, the droplet shell
# into Contents/SharedSupport/DropletShell/ (its launcher pointing at this bundle's program),
# everything else into Contents/Resources/ (both made afresh, so removed resources go), and
# the bin/ that the programs fill.
#   cmake -DRESOURCES=<Application/Resources> -DBUNDLE=<build>/Vantrim -P MakeBundle.cmake
set(_contents ${BUNDLE}/Contents)
file(MAKE_DIRECTORY ${_contents}/bin ${_contents}/SharedSupport)
file(REMOVE_RECURSE ${_contents}/Resources)
file(MAKE_DIRECTORY ${_contents}/Resources)
file(COPY ${RESOURCES}/Info.plist DESTINATION ${_contents})
file(GLOB _items RELATIVE ${RESOURCES} ${RESOURCES}/*)
list(REMOVE_ITEM _items Info.plist DropletShell)
foreach(_item IN LISTS _items)
  file(COPY ${RESOURCES}/${_item} DESTINATION ${_contents}/Resources)
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/DropletLauncher.cmake)
file(REMOVE_RECURSE ${_contents}/SharedSupport/DropletShell)
file(COPY ${RESOURCES}/DropletShell DESTINATION ${_contents}/SharedSupport)
vantrim_write_droplet_launcher(${RESOURCES}/DropletShell/Contents/bin/droplet
  ${_contents}/SharedSupport/DropletShell/Contents/bin/droplet ${BUNDLE})
