// A file of a folder with rooms must sit in one of them.
#pragma once
