/* Version of QM47TRX_DLL. Made from project(VERSION) by CMake (cmake/qm47trx_version.h.in) and kept
   in include/ so that the headers work without a build; the build stops when the two differ. */
#ifndef QM47TRX_VERSION_H
#define QM47TRX_VERSION_H

#define QM47TRX_VERSION_MAJOR 1
#define QM47TRX_VERSION_MINOR 0
#define QM47TRX_VERSION_PATCH 0
#define QM47TRX_VERSION_STRING "1.0.0"

#endif /* QM47TRX_VERSION_H */
