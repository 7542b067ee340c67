// In-place white-space trimming for the line readers of the istore code.
#pragma once

// Strips leading and trailing white space (isspace in the current locale,
// each byte taken as unsigned) from the writable text `text`, in place.
// A text of only white space ends up empty.
void trim(char *text);
