/*
 * Counts GL calls by swapping GLEW's function pointers for stubs that add to one counter and do no
 * GL work. The constructor zeroes the counter, saves the current pointers and installs the stubs;
 * the destructor puts the saved pointers back. Counter and saved pointers are globals, so only one
 * GLCallCounter may live at a time: a second would save the stubs as if they were the originals.
 * Functions outside the set, such as glClear, are not counted.
 */
#include "gl_test_support.h"

#include <atomic>

namespace kv::test {

namespace {

std::atomic<int> counted{0};

// The order has to match the brace list in the constructor, which fills the members by position.
// Some types share a signature, such as those of deleteProgram and useProgram, so a swapped pair
// would still compile.
struct Saved {
    PFNGLDELETEPROGRAMPROC deleteProgram;
    PFNGLDELETEBUFFERSPROC deleteBuffers;
    PFNGLGENBUFFERSPROC genBuffers;
    PFNGLBINDBUFFERPROC bindBuffer;
    PFNGLBUFFERDATAPROC bufferData;
    PFNGLFENCESYNCPROC fenceSync;
    PFNGLCLIENTWAITSYNCPROC clientWaitSync;
    PFNGLWAITSYNCPROC waitSync;
    PFNGLDELETESYNCPROC deleteSync;
    PFNGLCREATESHADERPROC createShader;
    PFNGLUSEPROGRAMPROC useProgram;
    PFNGLDELETEFRAMEBUFFERSPROC deleteFramebuffers;
    PFNGLDELETERENDERBUFFERSPROC deleteRenderbuffers;
    PFNGLDELETEVERTEXARRAYSPROC deleteVertexArrays;
    PFNGLUNIFORM1IPROC uniform1i;
} saved;

void GLAPIENTRY countDeleteProgram(GLuint) {
    ++counted;
}
void GLAPIENTRY countDeleteBuffers(GLsizei, const GLuint*) {
    ++counted;
}
// Leaves the caller's array as it was, so no buffer names come back.
void GLAPIENTRY countGenBuffers(GLsizei, GLuint*) {
    ++counted;
}
void GLAPIENTRY countBindBuffer(GLenum, GLuint) {
    ++counted;
}
void GLAPIENTRY countBufferData(GLenum, GLsizeiptr, const void*, GLenum) {
    ++counted;
}
GLsync GLAPIENTRY countFenceSync(GLenum, GLbitfield) {
    ++counted;
    // Null is also what glFenceSync returns on failure, so the caller gets no sync object.
    return nullptr;
}
GLenum GLAPIENTRY countClientWaitSync(GLsync, GLbitfield, GLuint64) {
    ++counted;
    // Reports the fence as passed, so a loop that waits for the signal ends at its first call.
    return GL_ALREADY_SIGNALED;
}
void GLAPIENTRY countWaitSync(GLsync, GLbitfield, GLuint64) {
    ++counted;
}
void GLAPIENTRY countDeleteSync(GLsync) {
    ++counted;
}
GLuint GLAPIENTRY countCreateShader(GLenum) {
    ++counted;
    // 0 is what GL returns when it cannot create a shader.
    return 0;
}
void GLAPIENTRY countUseProgram(GLuint) {
    ++counted;
}
void GLAPIENTRY countDeleteFramebuffers(GLsizei, const GLuint*) {
    ++counted;
}
void GLAPIENTRY countDeleteRenderbuffers(GLsizei, const GLuint*) {
    ++counted;
}
void GLAPIENTRY countDeleteVertexArrays(GLsizei, const GLuint*) {
    ++counted;
}
void GLAPIENTRY countUniform1i(GLint, GLint) {
    ++counted;
}

}  // namespace

GLCallCounter::GLCallCounter() {
    counted = 0;
    // Has to come before the assignments below, or the stubs themselves would be saved. Pointers
    // that are still null before GLEW is initialised do no harm here, as they are copied and not
    // called.
    saved = {glDeleteProgram,       glDeleteBuffers,      glGenBuffers,     glBindBuffer,
             glBufferData,          glFenceSync,          glClientWaitSync, glWaitSync,
             glDeleteSync,          glCreateShader,       glUseProgram,     glDeleteFramebuffers,
             glDeleteRenderbuffers, glDeleteVertexArrays, glUniform1i};
    glDeleteProgram = countDeleteProgram;
    glDeleteBuffers = countDeleteBuffers;
    glGenBuffers = countGenBuffers;
    glBindBuffer = countBindBuffer;
    glBufferData = countBufferData;
    glFenceSync = countFenceSync;
    glClientWaitSync = countClientWaitSync;
    glWaitSync = countWaitSync;
    glDeleteSync = countDeleteSync;
    glCreateShader = countCreateShader;
    glUseProgram = countUseProgram;
    glDeleteFramebuffers = countDeleteFramebuffers;
    glDeleteRenderbuffers = countDeleteRenderbuffers;
    glDeleteVertexArrays = countDeleteVertexArrays;
    glUniform1i = countUniform1i;
}

GLCallCounter::~GLCallCounter() {
    glDeleteProgram = saved.deleteProgram;
    glDeleteBuffers = saved.deleteBuffers;
    glGenBuffers = saved.genBuffers;
    glBindBuffer = saved.bindBuffer;
    glBufferData = saved.bufferData;
    glFenceSync = saved.fenceSync;
    glClientWaitSync = saved.clientWaitSync;
    glWaitSync = saved.waitSync;
    glDeleteSync = saved.deleteSync;
    glCreateShader = saved.createShader;
    glUseProgram = saved.useProgram;
    glDeleteFramebuffers = saved.deleteFramebuffers;
    glDeleteRenderbuffers = saved.deleteRenderbuffers;
    glDeleteVertexArrays = saved.deleteVertexArrays;
    glUniform1i = saved.uniform1i;
}

int GLCallCounter::calls() const {
    return counted.load();
}

}  // namespace kv::test
