// The process option list: the service program fills one key:value list at start-up and
// publishes it here; every engine part reads its tuning keys from it and keeps its defaults when
// there is no list or no entry. The list stays the service's; nothing here frees it.
#pragma once

class OB_NamedStringList;

// Publishes the list (not owned; null withdraws it), replacing an earlier one without freeing
// it. Publication is atomic, so a reader on another thread sees either list whole. Returns 0.
int setOptions(OB_NamedStringList* options);
// The published list, or null before the first setOptions.
OB_NamedStringList* getOptions();

// How every numeric option is read, by the engines and by the start's check of the option file
// alike: the whole number the text begins with (blanks, a sign, digits), whatever follows it
// ignored ("0#off" reads 0, "5 seconds" 5); past the range of long long, the nearer bound. False
// when text is null or begins with no number ("off", "-", ""): the option then keeps its
// default, as the check says.
bool optionNumber(const char* text, long long* number);
// The number of the option name in options, read so; false when there is no list (null), no
// such option or no number.
bool optionNumber(OB_NamedStringList* options, const char* name, long long* number);
