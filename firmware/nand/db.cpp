// db: the list of known NAND chips, searched in order by the identification. As built it holds the S34ML02G1
// alone; the K9F4G08U0A record exists but is not listed.
#include "nand/db.h"

extern "C" constinit const nand_db_entry* const G_nand_db[] = {&s34ml02g1, nullptr};
