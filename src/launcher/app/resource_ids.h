/* Resource numbers of the launcher's executable. Read by the resource
   compiler as well as by C++, so only #define lines stand here. */
#pragma once

#define VANTRAL_ICON_APP 1
#define VANTRAL_RC_CORE_AMD64 201
#define VANTRAL_RC_CORE_386 202
#define VANTRAL_RC_CA_BUNDLE 203
