// A programmer whose sector media is host type 4 (SD host 1).
extern "C" const int ramwright_sm_host = 4;
