# Makes the bundle tree from the resource folder: Info.plist into Contents/, everything else
# into Contents/Resources/ (made afresh, so removed resources go), and the empty bin/ and
# SharedSupport/ that the programs fill.
#   cmake -DRESOURCES=<Application/Resources> -DBUNDLE=<build>/Vantrim -P MakeBundle.cmake
set(_contents ${BUNDLE}/Contents)
file(MAKE_DIRECTORY ${_contents}/bin ${_contents}/SharedSupport)
file(REMOVE_RECURSE ${_contents}/Resources)
file(MAKE_DIRECTORY ${_contents}/Resources)
file(COPY ${RESOURCES}/Info.plist DESTINATION ${_contents})
file(GLOB _items RELATIVE ${RESOURCES} ${RESOURCES}/*)
list(REMOVE_ITEM _items Info.plist)
foreach(_item IN LISTS _items)
  file(COPY ${RESOURCES}/${_item} DESTINATION ${_contents}/Resources)
endforeach()
