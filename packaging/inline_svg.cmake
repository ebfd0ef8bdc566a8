# Writes a copy of the icon's SVG with the mark it borrows from logo_mark.svg
# copied into its own <defs>, so the file stands alone.
#   cmake -DICON=icon_256.svg -DMARK=logo_mark.svg -DOUTPUT=out.svg -P inline_svg.cmake
file(READ "${ICON}" icon)
file(READ "${MARK}" mark)
string(REGEX MATCH "<g id=\"mark\">.*</g>" group "${mark}")
if(NOT group OR NOT icon MATCHES "logo_mark\\.svg#mark" OR NOT icon MATCHES "</defs>")
  message(FATAL_ERROR "inline_svg: ${ICON} no longer borrows <g id=\"mark\"> from ${MARK} as expected")
endif()
string(REPLACE "logo_mark.svg#mark" "#mark" icon "${icon}")
string(REPLACE "</defs>" "  ${group}\n  </defs>" icon "${icon}")
file(WRITE "${OUTPUT}" "${icon}")
