/* A host of the logging module in plain C: it links the module, writes one trace line and one
   audit record, and says where the record went.

     velm_example [TEXT]

   The installation must be configured (the registry value InstallPath, with the directories
   VELMLog and VELMRun under it); the exit status is 1 when it is not. */
#include <stdio.h>

#include "velmlog.h"

int main(int argc, char** argv) {
  const char* pszText = argc > 1 ? argv[1] : "hello from the example host";
  int nError;

  /* WriteDebug reports whether the trace could be opened: the one way a host learns that the
     installation is configured. */
  nError = WriteDebug(1, "velm_example %s: writing one record", VELMLOG_VERSION_STRING);
  if (nError != 0) {
    fprintf(stderr, "velm_example: the trace cannot be written (error %d): is InstallPath set?\n",
            nError);
    return 1;
  }
  /* The text is URL-decoded on its way into the log: "+" would become a blank, "%2B" a plus. */
  WriteNormalLog(7, 1, pszText);
  printf("velm_example: wrote the record \"7|audit|%s\" (module header %s)\n", pszText,
         VELMLOG_VERSION_STRING);
  return 0;
}
