#pragma once

// The Java types that the public headers name, declared the way jni.h declares them for C++: a
// program without a JDK compiles against the public headers, and one that also includes jni.h
// sees the very same types. Only the library's Java bridge and listener code use the JNI itself.
class _jobject;
class _jclass;
struct _jmethodID;
typedef _jobject* jobject;
typedef _jclass* jclass;
typedef struct _jmethodID* jmethodID;

struct JNIEnv_;
struct JavaVM_;
typedef JNIEnv_ JNIEnv;
typedef JavaVM_ JavaVM;
