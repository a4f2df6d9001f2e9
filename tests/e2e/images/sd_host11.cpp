// A programmer whose sector media is host type 11 (SD host 0, flash I/O mode bit 0 set).
extern "C" const int ramwright_sm_host = 11;
