// What the end-to-end transfer tests share: the server, the data clients
// and the bytes they move.
#ifndef TRANSFERFIXTURE_H
#define TRANSFERFIXTURE_H

#include "dataclient.h"
#include "serverfixture.h"
#include "spinuntil.h"
#include "testdata.h"

#include <QtCore/QByteArray>

using TestData::pattern;

#endif // TRANSFERFIXTURE_H
